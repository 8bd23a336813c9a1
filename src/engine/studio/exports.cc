/*
 * Translates the cloud's export and annotation-run messages into the ones the app receives.
 * EngineExport sends the status through EngineExportStatus, while EngineAutoAnnotate picks its
 * status itself. The functions keep no state, so callers fetch first and convert afterwards.
 */
#include "engine/studio/exports.h"

#include "cloud/readings.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

ev1::ExportStatus EngineExportStatus(cv1::ExportStatus s) {
  switch (s) {
    case cv1::EXPORT_STATUS_PENDING:
    case cv1::EXPORT_STATUS_RUNNING:
      return ev1::EXPORT_STATUS_PREPARING;
    case cv1::EXPORT_STATUS_SUCCEEDED:
      return ev1::EXPORT_STATUS_READY;
    case cv1::EXPORT_STATUS_FAILED:
      return ev1::EXPORT_STATUS_FAILED;
    case cv1::EXPORT_STATUS_EXPIRED:
      return ev1::EXPORT_STATUS_EXPIRED;
    default:
      return ev1::EXPORT_STATUS_UNSPECIFIED;
  }
}

ev1::DatasetExport EngineExport(const cv1::Export* e) {
  ev1::DatasetExport out;
  if (e == nullptr) return out;
  out.set_id(e->id());
  // Formats share their numbers; one this engine does not know reaches the app as it is.
  out.set_format(static_cast<ev1::ExportFormat>(e->format()));
  out.set_status(EngineExportStatus(e->status()));
  out.set_version(e->snapshot_version());
  out.set_file_count(e->asset_count());
  out.set_size_bytes(e->archive_bytes());
  // A time the cloud left out stays unset and reads as 0, which ListExports then sorts behind
  // dated exports.
  if (e->has_created_at()) out.set_created_at_ms(cloud::UnixMillis(e->created_at()));
  if (e->has_expires_at()) out.set_expires_at_ms(cloud::UnixMillis(e->expires_at()));
  return out;
}

ev1::AutoAnnotateRun EngineAutoAnnotate(const cv1::AutoAnnotateRun* r) {
  ev1::AutoAnnotateRun out;
  // Set before the null check, so an absent run also carries it. Below, only succeeded and failed
  // replace it, so a status added to the cloud later would show as running until it is mapped
  // here.
  out.set_status(ev1::AUTO_ANNOTATE_STATUS_RUNNING);
  if (r == nullptr) return out;
  if (r->status() == cv1::AUTO_ANNOTATE_STATUS_SUCCEEDED) {
    out.set_status(ev1::AUTO_ANNOTATE_STATUS_SUCCEEDED);
  } else if (r->status() == cv1::AUTO_ANNOTATE_STATUS_FAILED) {
    out.set_status(ev1::AUTO_ANNOTATE_STATUS_FAILED);
  }
  out.set_id(r->id());
  out.set_file_count(r->asset_total());
  out.set_done_count(r->asset_processed());
  out.set_annotation_count(r->annotation_count());
  out.set_error(r->error());
  if (r->has_completed_at()) out.set_completed_at_ms(cloud::UnixMillis(r->completed_at()));
  return out;
}

}  // namespace ostrel::engine::studio
