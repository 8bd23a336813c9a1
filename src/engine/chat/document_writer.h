// The engine's document writer: the document tools and the rendering of stored documents, both
// from document writing (src/document).
//
//   ChatOptions{..., .documents = NewDocumentWriter()};
#pragma once

#include <memory>

#include "engine/chat/documents.h"

namespace ostrel::engine::chat {

std::shared_ptr<DocumentWriter> NewDocumentWriter();

}  // namespace ostrel::engine::chat
