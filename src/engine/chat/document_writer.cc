/*
 * Puts the document library behind the chat's DocumentWriter interface, forwarding each request
 * without keeping any state between calls. NewDocumentWriter is the way to get one, since the
 * class is local here.
 */
#include "engine/chat/document_writer.h"

#include "document/render.h"
#include "document/tools.h"

namespace ostrel::engine::chat {
namespace {

class Writer final : public DocumentWriter {
 public:
  agent::Toolset Toolset(std::vector<std::string> pictures, std::vector<agent::Document> documents,
                         std::shared_ptr<base::Clock> clock) override {
    return document::Toolset(
        {.pictures = std::move(pictures), .documents = std::move(documents), .now = clock});
  }
  base::Result<std::string> Render(const base::Context& ctx, std::string_view format,
                                   const agent::Document& document) override {
    // The library takes the document before the format, the reverse of this interface.
    return document::Render(ctx, document, format);
  }
};

}  // namespace

std::shared_ptr<DocumentWriter> NewDocumentWriter() { return std::make_shared<Writer>(); }

}  // namespace ostrel::engine::chat
