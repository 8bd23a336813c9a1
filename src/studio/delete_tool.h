// The one Studio tool that deletes (delete_from_studio): a dataset, files of a dataset, a label,
// a dataset version, an export or a trained model. Every call first reads what it would delete,
// checks that it belongs to the organization and the dataset named, and waits for the user's
// approval; only the approved repeat deletes.
//
//   StudioTool tool = MakeDeleteFromStudio(toolset);
#pragma once

#include <memory>
#include <string>

#include "ostrel/v1/export.pb.h"
#include "studio/toolset.h"

namespace ostrel::studio {

// The export format's name for people.
std::string ExportFormatName(v1::ExportFormat format);

StudioTool MakeDeleteFromStudio();

}  // namespace ostrel::studio
