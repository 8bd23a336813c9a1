// The model's tool over the files attached to a conversation: read_file_pages, the prompt
// section and the note that lists the files, and a prefetch of the first pages of the files sent
// with the question. Pages come through a Reader that the chat service implements.
//
//   agent::Toolset t = conversationfile::Toolset(reader, {.files = attached, .sent = sent_ids});
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/message.h"

namespace ostrel::conversationfile {

// A file that is not attached, a page outside it, or a file the index no longer holds.
inline constexpr base::ErrorKind kErrPagesUnavailable{"conversation file pages are unavailable"};

// Page images shown in one answer; pages the prefetch reads; indices in one call.
inline constexpr int kMaxTurnImages = 8;
inline constexpr int kPrefetchPages = 20;
inline constexpr int kMaxCallPages = 5;

struct File {
  std::string id;  // the attachment's file id
  std::string name;
  int32_t page_count = 0;
};

struct Page {
  agent::SourcePage source;         // kind "file"
  std::optional<llm::Image> image;  // only when images were asked for
  bool unread = false;              // its text is unknown, not blank
};

class Reader {
 public:
  virtual ~Reader() = default;
  // The pages in the order of the indices; kErrPagesUnavailable for what the conversation
  // cannot serve.
  virtual base::Result<std::vector<Page>> ReadPages(const base::Context& ctx,
                                                    std::string_view file_id,
                                                    const std::vector<int32_t>& page_indices,
                                                    bool images) = 0;
};

struct ToolsetOptions {
  std::vector<File> files;        // every attached file, in the order attached
  std::vector<std::string> sent;  // ids of the files sent with this question
  bool vision = false;            // the answering model reads images
};

agent::Toolset Toolset(std::shared_ptr<Reader> reader, const ToolsetOptions& options);

// The note that lists the attached files.
std::string FilesNote(const std::vector<File>& files);

}  // namespace ostrel::conversationfile
