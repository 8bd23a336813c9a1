/*
 * Turns cloud messages into the plain view structs that are written as JSON for the model. Each
 * View function copies the fields it needs from one message, sends enum values through Word and
 * timestamps through Day or Moment, and checks the presence of optional parts first. That check
 * matters because a protobuf getter returns a default value for an unset field, which would look
 * like real data. The functions share no state and can be called in any order.
 */
#include "studio/views.h"

#include <chrono>
#include <cstdio>

namespace ostrel::studio {
namespace {

// The civil date and time of a timestamp's whole seconds, in UTC.
struct Civil {
  int year;
  unsigned month, day;
  int64_t hour, minute, second;
};

// Splits the instant into a calendar day and the seconds since that day's midnight; the nanos
// field is not read.
Civil ToCivil(const google::protobuf::Timestamp& at) {
  using namespace std::chrono;
  sys_seconds t{seconds(at.seconds())};
  // floor goes to the earlier day also before 1970: -1 s gives 1969-12-31 with 86399 s left, thus
  // 23:59:59. Rounding towards zero would leave a negative rest.
  auto d = floor<days>(t);
  year_month_day ymd{d};
  int64_t rest = (t - d).count();
  // For a rest of 3725 s this gives hour 1, minute 62 % 60 = 2 and second 5.
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          rest / 3600,
          rest / 60 % 60,
          rest % 60};
}

}  // namespace

// "DATASET_TYPE_IMAGE" without "DATASET_TYPE_" gives "image". A name that lacks the prefix is kept
// whole, and digits and underscores pass unchanged.
std::string Word(std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  std::string word(name);
  for (char& c : word) {
    // Only ASCII letters are changed, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Compared after the prefix is gone, so a prefix passed without its last underscore would leave
  // "_unspecified" and miss this case.
  return word == "unspecified" ? std::string() : word;
}

std::string Day(const google::protobuf::Timestamp* at) {
  if (at == nullptr) return {};
  Civil c = ToCivil(*at);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
  return buf;
}

std::string Moment(const google::protobuf::Timestamp* at) {
  if (at == nullptr) return {};
  Civil c = ToCivil(*at);
  char buf[48];
  // int64_t is not long long on every platform, so the casts make the arguments fit %lld.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", c.year, c.month, c.day,
                static_cast<long long>(c.hour), static_cast<long long>(c.minute),
                static_cast<long long>(c.second));
  return buf;
}

DatasetView ViewDataset(const v1::Dataset& d) {
  DatasetView v{.id = d.id(),
                .name = d.name(),
                .description = d.description(),
                .type = Word(d.type(), "DATASET_TYPE_"),
                .access = Word(d.access(), "ACCESS_LEVEL_"),
                .vocabulary = d.vocabulary()};
  // Without counts both fields stay empty, which keeps "not known" apart from a true 0.
  if (d.has_asset_counts()) {
    v.files = d.asset_counts().total();
    v.pending_review = d.asset_counts().pending_review();
  }
  return v;
}

// The label's usage count is shown under the key "annotations".
LabelView ViewLabel(const v1::Label& l) {
  return {.id = l.id(), .name = l.name(), .color = l.color(), .annotations = l.usage_count()};
}

// A snapshot is called a version in the views. Its capture time is cut to the day, and the
// has_captured_at test keeps an unset time from showing as 1970-01-01.
VersionView ViewVersion(const v1::DatasetSnapshot& s) {
  return {.id = s.id(),
          .version = s.version(),
          .status = Word(s.status(), "DATASET_SNAPSHOT_STATUS_"),
          .error = s.error(),
          .captured_at = Day(s.has_captured_at() ? &s.captured_at() : nullptr),
          .files = s.asset_count(),
          .labels = s.label_count(),
          .annotations = s.annotation_count(),
          .pages = s.page_count(),
          .approved_files = s.approved_asset_count(),
          .approved_labels = s.approved_label_count(),
          .used_by_training = s.retained_by_training()};
}

// The expiry keeps its time of day through Moment, unlike the capture day of a version. An unset
// expiry gives "".
ExportView ViewExport(const v1::Export& e) {
  return {.id = e.id(),
          .format = Word(e.format(), "EXPORT_FORMAT_"),
          .status = Word(e.status(), "EXPORT_STATUS_"),
          .error = e.error(),
          .files = e.asset_count(),
          .annotations = e.annotation_count(),
          .version_id = e.snapshot_id(),
          .version = e.snapshot_version(),
          .expires_at = Moment(e.has_expires_at() ? &e.expires_at() : nullptr)};
}

// Takes a pointer so that a caller can pass on an absent run directly; the repeated label ids are
// copied into the view's own vector.
std::optional<AutoAnnotateView> ViewAutoAnnotate(const v1::AutoAnnotateRun* run) {
  if (run == nullptr) return std::nullopt;
  AutoAnnotateView v{.id = run->id(),
                     .status = Word(run->status(), "AUTO_ANNOTATE_STATUS_"),
                     .scope = Word(run->scope(), "AUTO_ANNOTATE_SCOPE_"),
                     .conflict = Word(run->conflict_policy(), "AUTO_ANNOTATE_CONFLICT_POLICY_"),
                     .label_ids = {run->label_ids().begin(), run->label_ids().end()},
                     .error = run->error(),
                     .files = run->asset_total(),
                     .files_done = run->asset_processed(),
                     .annotations = run->annotation_count(),
                     .discarded = run->discarded_count()};
  // Copied only when set, so a threshold of 0 differs from none at all.
  if (run->has_confidence_threshold()) v.confidence_threshold = run->confidence_threshold();
  return v;
}

// The text extraction status is an OCR job status, hence its prefix differs from the review
// status.
FileView ViewFile(const v1::Asset& a) {
  return {.id = a.id(),
          .name = a.name(),
          .mime_type = a.mime_type(),
          .review_status = Word(a.review_status(), "ASSET_REVIEW_STATUS_"),
          .pages = a.page_count(),
          .duration_ms = a.duration_ms(),
          .text_extraction = Word(a.text_extraction_status(), "OCR_JOB_STATUS_")};
}

AnnotationView ViewAnnotation(const v1::Annotation& a) {
  AnnotationView v{.id = a.id(),
                   .label_id = a.label_id(),
                   .source = Word(a.source(), "ANNOTATION_SOURCE_"),
                   .model_version = a.model_version()};
  // At most one shape is filled. An annotation with neither a box nor a polygon leaves both empty.
  if (a.has_bounding_box()) {
    const auto& b = a.bounding_box();
    v.bounding_box = BoxView{b.x(), b.y(), b.width(), b.height()};
  } else if (a.has_polygon()) {
    // The point numbers are copied as one flat list, in the order of the message.
    v.polygon.assign(a.polygon().points().begin(), a.polygon().points().end());
  }
  if (a.has_confidence()) v.confidence = a.confidence();
  return v;
}

std::optional<OcrView> ViewOCR(const v1::OcrJob* job) {
  if (job == nullptr) return std::nullopt;
  OcrView v{.status = Word(job->status(), "OCR_JOB_STATUS_"),
            .error = job->error(),
            .processed_pages = job->processed_page_count(),
            .total_pages = job->total_page_count(),
            .failed_pages = job->failed_page_count()};
  for (const auto& page : job->pages()) {
    // Every status but success is kept, so pages that have not failed but are not done are listed
    // too.
    if (page.status() == v1::OCR_PAGE_STATUS_SUCCEEDED) continue;
    v.unfinished_pages.push_back({.page_index = page.page_index(),
                                  .status = Word(page.status(), "OCR_PAGE_STATUS_"),
                                  .error = page.error()});
  }
  return v;
}

ModelView ViewModel(const v1::TrainingModel& m) {
  ModelView v{.id = m.id(),
              .name = m.name(),
              .description = m.description(),
              .task = Word(m.task(), "TRAINING_MODEL_TASK_"),
              .default_base_model_id = m.default_base_model_id(),
              .access = Word(m.access(), "ACCESS_LEVEL_"),
              .versions = m.version_count()};
  // A model without a latest run gets no summary, rather than one with an empty id and status.
  if (m.has_latest_run()) {
    v.latest_run =
        RunSummaryView{m.latest_run().id(), Word(m.latest_run().status(), "TRAINING_STATUS_")};
  }
  return v;
}

RunView ViewRun(const v1::TrainingRun& r) {
  // Credit units are tenths of a credit: 25 units become 2.5. The cast comes before the division,
  // as an integer division would give 2.
  RunView v{.id = r.id(),
            .dataset_id = r.dataset_id(),
            .version_id = r.snapshot_id(),
            .version = r.snapshot_version(),
            .status = Word(r.status(), "TRAINING_STATUS_"),
            .phase = Word(r.phase(), "TRAINING_PHASE_"),
            .step = r.step(),
            .failure_code = r.failure_code(),
            .charged_credits = static_cast<double>(r.charged_credit_units()) / 10};
  // The config is filled for this one kind of training config only; with another kind, or none,
  // the view has no config.
  if (r.config().has_rf_detr()) {
    const auto& t = r.config().rf_detr();
    v.config = TrainingConfigView{.base_model_id = t.base_model_id(),
                                  .epochs = t.epochs(),
                                  .batch_size = t.batch_size(),
                                  .seed = t.seed(),
                                  .validation_percent = t.validation_percent()};
  }
  return v;
}

MetricsView ViewMetrics(const v1::TrainingMetrics& m) {
  // Copying into a std::map sorts the values by key, whatever order the message's map yields.
  return {.step = m.step(), .values = {m.values().begin(), m.values().end()}};
}

}  // namespace ostrel::studio
