// The documents of a conversation as a turn's tools and the app's downloads: the document
// writer makes the document tools and renders a stored document into a file. A chat service
// without a writer offers no document tools and answers RenderDocument with Unimplemented.
//
//   if (auto ts = chat::DocumentToolsets(ctx, store, owner, conversation_id, *writer)) ...
//   auto bytes = writer->Render(ctx, ".pdf", document);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/owner.h"
#include "engine/store.h"

namespace ostrel::engine::chat {

// What the chat service asks of document writing.
class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  // The document tools over the attached pictures (paths) and the conversation's documents.
  virtual agent::Toolset Toolset(std::vector<std::string> pictures,
                                 std::vector<agent::Document> documents,
                                 std::shared_ptr<base::Clock> clock) = 0;
  // The document as a file of the format (".pdf", ".docx", ".pptx", ".xlsx" or ".md").
  virtual base::Result<std::string> Render(const base::Context& ctx, std::string_view format,
                                           const agent::Document& document) = 0;
};

// The attached files that are pictures (".png", ".jpg", ".jpeg" in any case), each path once,
// in order.
base::Result<std::vector<std::string>> AttachedPictures(const base::Context& ctx, Store& store,
                                                        const Owner& owner,
                                                        const std::string& conversation_id);

// The document tools of a turn; a part that cannot be read is logged and left out.
agent::Toolset DocumentToolsets(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& conversation_id, DocumentWriter& writer);

}  // namespace ostrel::engine::chat
