// The cloud's exports and automatic annotation runs in the engine's form.
//
//   *resp.mutable_export_() = EngineExport(got->has_export_() ? &got->export_() : nullptr);
#pragma once

#include "ostrel/engine/v1/studio_service.pb.h"
#include "ostrel/v1/auto_annotate.pb.h"
#include "ostrel/v1/export.pb.h"

namespace ostrel::engine::studio {

// Pending and running are both preparing; unknown statuses are unspecified.
ostrel::engine::v1::ExportStatus EngineExportStatus(ostrel::v1::ExportStatus s);
// Each takes a cloud message that may be absent (null): the engine message of defaults.
ostrel::engine::v1::DatasetExport EngineExport(const ostrel::v1::Export* e);
// A run that has not ended, or none, shows as running.
ostrel::engine::v1::AutoAnnotateRun EngineAutoAnnotate(const ostrel::v1::AutoAnnotateRun* r);

}  // namespace ostrel::engine::studio
