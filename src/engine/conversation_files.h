// The files attached to the turns of a conversation, and the index attachments they keep.
// Files are not synced: no change here raises the change signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/index_registry.h"
#include "engine/owner.h"
#include "engine/store.h"

namespace ostrel::engine {

// A file sent with a question, and the index attachment made of it.
struct SentFile {
  std::string path;
  std::string attachment_id;
  int64_t page_count = 0;
};

struct AttachedFile {
  std::string id;  // the index's attachment id
  std::string name;
  std::string path;
  int64_t page_count = 0;
  std::string turn_id;  // empty when read by attachment id

  bool operator==(const AttachedFile&) const = default;
};

// One row per file, named by the last element of its path, inside the caller's transaction.
base::Status InsertFiles(db::Conn& c, const Owner& owner, const std::string& conversation_id,
                         const std::string& turn_id, const std::vector<SentFile>& files);

// One row per file, named by the last element of its path, in one transaction.
base::Status AddFiles(const base::Context& ctx, Store& store, const Owner& owner,
                      const std::string& conversation_id, const std::string& turn_id,
                      const std::vector<SentFile>& files);

// The owner's files of one conversation, in the order they were added.
base::Result<std::vector<AttachedFile>> ConversationFiles(const base::Context& ctx, Store& store,
                                                          const Owner& owner,
                                                          const std::string& conversation_id);

// Every attachment id that some row of any user still keeps, once each.
base::Result<std::vector<std::string>> KeptAttachments(const base::Context& ctx, Store& store);

// The latest file row of an attachment (any user); kErrNotFound when none.
base::Result<AttachedFile> AttachedFileOf(const base::Context& ctx, Store& store,
                                          const std::string& attachment_id);

// Has `index` delete every attachment no row keeps; a failure is logged as "attachments not
// forgotten" and goes no further.
void ForgetAttachments(const base::Context& ctx, Store& store, Index& index);

}  // namespace ostrel::engine
