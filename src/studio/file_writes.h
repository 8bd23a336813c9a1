// The Studio tools that change one file of a dataset: save_annotations (creates, changes and
// deletes its annotations; a call that deletes waits for the user first), update_document_page
// (replaces a page's text) and retry_ocr (extracts a document's text again; after outside text
// was read in the turn it waits for the user, with the estimated cost).
//
//   StudioTool tool = MakeSaveAnnotations(toolset);
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "studio/toolset.h"

namespace ostrel::studio {

// The id of the chat model that marks the annotations the tools draw: the turn's model, else
// the organization's default chat model.
base::Result<std::string> ModelVersion(const base::Context& ctx, const ToolsetRecord& toolset);

StudioTool MakeSaveAnnotations();
StudioTool MakeUpdateDocumentPage();
StudioTool MakeRetryOcr();

}  // namespace ostrel::studio
