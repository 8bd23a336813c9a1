// The JSON views of Studio records that the Studio tools show the model: fixed keys, enum values
// as short lower-case words, empty values left out by each key's own rule, times as calendar
// days or whole-second UTC instants, credit units as credits. Cloud messages never reach the
// model as they are.
//
//   auto text = llm::ContentJSON(ViewDataset(dataset));
//   // {"id":"…","name":"Cars","type":"image","files":12,"pending_review":0}
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cloud/enum_name.h"
#include "json/json.h"
#include "ostrel/v1/annotation.pb.h"
#include "ostrel/v1/asset.pb.h"
#include "ostrel/v1/auto_annotate.pb.h"
#include "ostrel/v1/dataset.pb.h"
#include "ostrel/v1/dataset_snapshot.pb.h"
#include "ostrel/v1/document.pb.h"
#include "ostrel/v1/export.pb.h"
#include "ostrel/v1/label.pb.h"
#include "ostrel/v1/training.pb.h"

namespace ostrel::studio {

// An enum value's declared name (or its decimal number when undeclared) without `prefix`, in
// lower case; the unspecified value gives "".
std::string Word(std::string_view name, std::string_view prefix);

// Takes an enum value directly and is chosen over the text overload by the argument's type. The
// body stands at the end of this header.
template <typename E>
requires std::is_enum_v<E> std::string Word(E value, std::string_view prefix);

// YYYY-MM-DD of the instant in UTC; "" for an absent timestamp (nullptr).
std::string Day(const google::protobuf::Timestamp* at);
// YYYY-MM-DDThh:mm:ssZ in UTC, fractions dropped; "" for an absent timestamp (nullptr).
std::string Moment(const google::protobuf::Timestamp* at);

// The view of one dataset. The id, name and type are written even when empty, while the other keys
// disappear without a value.
struct DatasetView {
  std::string id;
  std::string name;
  std::string description;
  std::string type;
  std::string access;
  std::string vocabulary;
  // Counts that were sent as 0 are written as 0; without counts the key is missing.
  std::optional<int64_t> files;  // present exactly when the cloud sent the counts
  // Set together with `files`, from the same counts message.
  std::optional<int64_t> pending_review;
  // Pairs each JSON key with its member. The key is spelled separately, so renaming a member
  // leaves the JSON as it is, and a new member stays invisible until it is listed here.
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &DatasetView::id), json::Field("name", &DatasetView::name),
        json::Field("description", &DatasetView::description, json::kOmitEmpty),
        json::Field("type", &DatasetView::type),
        json::Field("access", &DatasetView::access, json::kOmitEmpty),
        json::Field("vocabulary", &DatasetView::vocabulary, json::kOmitEmpty),
        json::Field("files", &DatasetView::files, json::kOmitEmpty),
        json::Field("pending_review", &DatasetView::pending_review, json::kOmitEmpty));
  }
};

// One label of a dataset. No key may be left out, so an unused label shows "annotations" as 0.
struct LabelView {
  std::string id;
  std::string name;
  std::string color;
  int32_t annotations = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &LabelView::id), json::Field("name", &LabelView::name),
                        json::Field("color", &LabelView::color),
                        json::Field("annotations", &LabelView::annotations));
  }
};

// One snapshot of a dataset with its counts. Keys that stay at 0 tell the model that there is
// none, such as no approved files yet.
struct VersionView {
  std::string id;
  int32_t version = 0;
  std::string status;
  std::string error;
  // Already formatted by Day, for example "2024-05-01"; "" when the time is unset, and then the
  // key is left out.
  std::string captured_at;
  int32_t files = 0;
  int32_t labels = 0;
  int32_t annotations = 0;
  // Left out at 0, unlike the file, label and annotation counts.
  int32_t pages = 0;
  int32_t approved_files = 0;
  int32_t approved_labels = 0;
  // Left out when false, so the key appears only for a version that training retains.
  bool used_by_training = false;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &VersionView::id), json::Field("version", &VersionView::version),
        json::Field("status", &VersionView::status),
        json::Field("error", &VersionView::error, json::kOmitEmpty),
        json::Field("captured_at", &VersionView::captured_at, json::kOmitEmpty),
        json::Field("files", &VersionView::files), json::Field("labels", &VersionView::labels),
        json::Field("annotations", &VersionView::annotations),
        json::Field("pages", &VersionView::pages, json::kOmitEmpty),
        json::Field("approved_files", &VersionView::approved_files),
        json::Field("approved_labels", &VersionView::approved_labels),
        json::Field("used_by_training", &VersionView::used_by_training, json::kOmitEmpty));
  }
};

// The download address is never part of it.
struct ExportView {
  // The id of the export itself; the dataset version it was made from is in `version_id`.
  std::string id;
  std::string format;
  std::string status;
  std::string error;
  // Left out at 0 together with `annotations`, so a missing count and a count of 0 look the same
  // to the model.
  int32_t files = 0;
  int32_t annotations = 0;
  std::string version_id;
  int32_t version = 0;
  // A UTC instant formatted by Moment, or "" for an export without an expiry, which drops the key.
  std::string expires_at;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ExportView::id),
                        json::Field("format", &ExportView::format),
                        json::Field("status", &ExportView::status),
                        json::Field("error", &ExportView::error, json::kOmitEmpty),
                        json::Field("files", &ExportView::files, json::kOmitEmpty),
                        json::Field("annotations", &ExportView::annotations, json::kOmitEmpty),
                        json::Field("version_id", &ExportView::version_id, json::kOmitEmpty),
                        json::Field("version", &ExportView::version, json::kOmitEmpty),
                        json::Field("expires_at", &ExportView::expires_at, json::kOmitEmpty));
  }
};

// The state of one auto-annotate run: what it was asked to do, how far it has come and what it
// produced.
struct AutoAnnotateView {
  std::string id;
  std::string status;
  std::string scope;
  // The run's conflict policy as a word; an unspecified policy gives "" and drops the key.
  std::string conflict;
  // Has a rule of its own: with no labels the key is still there and holds null, rather than being
  // dropped.
  std::vector<std::string> label_ids;
  // Optional so that a threshold of 0 is still written, while an unset one is left out.
  std::optional<float> confidence_threshold;
  std::string error;
  int32_t files = 0;
  // Written even at 0, while `files` is left out at 0, so a run can show 0 files done before its
  // total is known.
  int32_t files_done = 0;
  int32_t annotations = 0;
  int32_t discarded = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &AutoAnnotateView::id),
                        json::Field("status", &AutoAnnotateView::status),
                        json::Field("scope", &AutoAnnotateView::scope),
                        json::Field("conflict", &AutoAnnotateView::conflict, json::kOmitEmpty),
                        json::Field("label_ids", &AutoAnnotateView::label_ids, json::kNullIfEmpty),
                        json::Field("confidence_threshold", &AutoAnnotateView::confidence_threshold,
                                    json::kOmitEmpty),
                        json::Field("error", &AutoAnnotateView::error, json::kOmitEmpty),
                        json::Field("files", &AutoAnnotateView::files, json::kOmitEmpty),
                        json::Field("files_done", &AutoAnnotateView::files_done),
                        json::Field("annotations", &AutoAnnotateView::annotations),
                        json::Field("discarded", &AutoAnnotateView::discarded, json::kOmitEmpty));
  }
};

// One dataset file without its address, size in pixels or contents.
struct FileView {
  std::string id;
  std::string name;
  std::string mime_type;
  std::string review_status;
  // Pages and duration are left out at 0, so a file shows only the measure that it has.
  int32_t pages = 0;
  int64_t duration_ms = 0;
  // The status word of the file's OCR job; "" for an unspecified status, which drops the key.
  std::string text_extraction;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &FileView::id), json::Field("name", &FileView::name),
        json::Field("mime_type", &FileView::mime_type),
        json::Field("review_status", &FileView::review_status),
        json::Field("pages", &FileView::pages, json::kOmitEmpty),
        json::Field("duration_ms", &FileView::duration_ms, json::kOmitEmpty),
        json::Field("text_extraction", &FileView::text_extraction, json::kOmitEmpty));
  }
};

// The four numbers of a box as the cloud sent them. All are written even at 0, since a box at the
// edge has a true x or y of 0.
struct BoxView {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("x", &BoxView::x), json::Field("y", &BoxView::y),
                        json::Field("width", &BoxView::width),
                        json::Field("height", &BoxView::height));
  }
};

// One annotation with its shape. ViewAnnotation fills either the box or the polygon, or neither,
// but not both.
struct AnnotationView {
  std::string id;
  std::string label_id;
  std::optional<BoxView> bounding_box;
  // A flat list of numbers and not of pairs; an empty list drops the key.
  std::vector<float> polygon;
  std::string source;
  std::optional<float> confidence;  // a present 0 is written
  std::string model_version;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &AnnotationView::id), json::Field("label_id", &AnnotationView::label_id),
        json::Field("bounding_box", &AnnotationView::bounding_box, json::kOmitEmpty),
        json::Field("polygon", &AnnotationView::polygon, json::kOmitEmpty),
        json::Field("source", &AnnotationView::source),
        json::Field("confidence", &AnnotationView::confidence, json::kOmitEmpty),
        json::Field("model_version", &AnnotationView::model_version, json::kOmitEmpty));
  }
};

// One page that OCR has not completed with success. The index is written even at 0, so an entry
// can be told apart from the others.
struct OcrPageView {
  int32_t page_index = 0;
  std::string status;
  std::string error;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("page_index", &OcrPageView::page_index),
                        json::Field("status", &OcrPageView::status),
                        json::Field("error", &OcrPageView::error, json::kOmitEmpty));
  }
};

// The progress of one OCR job. Only the pages that need attention are listed one by one; the rest
// appear in the counts.
struct OcrView {
  std::string status;
  std::string error;
  int32_t processed_pages = 0;
  int32_t total_pages = 0;
  int32_t failed_pages = 0;
  // Holds every page whose status is not success, so it can be longer than `failed_pages` says.
  // The key is dropped once all listed pages have succeeded.
  std::vector<OcrPageView> unfinished_pages;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("status", &OcrView::status),
        json::Field("error", &OcrView::error, json::kOmitEmpty),
        json::Field("processed_pages", &OcrView::processed_pages),
        json::Field("total_pages", &OcrView::total_pages, json::kOmitEmpty),
        json::Field("failed_pages", &OcrView::failed_pages),
        json::Field("unfinished_pages", &OcrView::unfinished_pages, json::kOmitEmpty));
  }
};

// The short form of a run inside ModelView; RunView holds the details.
struct RunSummaryView {
  std::string id;
  std::string status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &RunSummaryView::id),
                        json::Field("status", &RunSummaryView::status));
  }
};

// One training model with a summary of its latest run.
struct ModelView {
  std::string id;
  std::string name;
  std::string description;
  std::string task;
  std::string default_base_model_id;
  std::string access;
  // Empty for a model whose message has no latest run, and then the key is left out.
  std::optional<RunSummaryView> latest_run;
  int32_t versions = 0;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &ModelView::id), json::Field("name", &ModelView::name),
        json::Field("description", &ModelView::description, json::kOmitEmpty),
        json::Field("task", &ModelView::task),
        json::Field("default_base_model_id", &ModelView::default_base_model_id, json::kOmitEmpty),
        json::Field("access", &ModelView::access, json::kOmitEmpty),
        json::Field("latest_run", &ModelView::latest_run, json::kOmitEmpty),
        json::Field("versions", &ModelView::versions, json::kOmitEmpty));
  }
};

// The settings a run was started with. Numbers are written even at 0, so a seed of 0 stays
// visible.
struct TrainingConfigView {
  std::string base_model_id;
  int32_t epochs = 0;
  int32_t batch_size = 0;
  uint32_t seed = 0;
  int32_t validation_percent = 0;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("base_model_id", &TrainingConfigView::base_model_id, json::kOmitEmpty),
        json::Field("epochs", &TrainingConfigView::epochs),
        json::Field("batch_size", &TrainingConfigView::batch_size),
        json::Field("seed", &TrainingConfigView::seed),
        json::Field("validation_percent", &TrainingConfigView::validation_percent));
  }
};

// The metric values of one training step.
struct MetricsView {
  int32_t step = 0;
  // Metric name to value. There is no omit rule, so a step without values still writes the key.
  std::map<std::string, double> values;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("step", &MetricsView::step),
                        json::Field("values", &MetricsView::values));
  }
};

// One training run in full. ViewRun fills all of it except `metrics`.
struct RunView {
  std::string id;
  std::string dataset_id;
  // The id of the dataset snapshot that the run uses; `version` is that snapshot's number.
  std::string version_id;
  int32_t version = 0;
  std::string status;
  std::string phase;
  int32_t step = 0;
  std::string failure_code;
  // In credits, not in the cloud's units, which are tenths: 7 units show as 0.7. Left out at 0.
  double charged_credits = 0;
  // Empty when the run's config is not of the kind that ViewRun reads.
  std::optional<TrainingConfigView> config;
  std::vector<MetricsView> metrics;  // filled by the tools that read a run's metrics
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("id", &RunView::id), json::Field("dataset_id", &RunView::dataset_id),
        json::Field("version_id", &RunView::version_id), json::Field("version", &RunView::version),
        json::Field("status", &RunView::status),
        json::Field("phase", &RunView::phase, json::kOmitEmpty),
        json::Field("step", &RunView::step),
        json::Field("failure_code", &RunView::failure_code, json::kOmitEmpty),
        json::Field("charged_credits", &RunView::charged_credits, json::kOmitEmpty),
        json::Field("config", &RunView::config, json::kOmitEmpty),
        json::Field("metrics", &RunView::metrics, json::kOmitEmpty));
  }
};

// The views own copies of their strings and lists, so a view may outlive the message it was made
// from.
DatasetView ViewDataset(const v1::Dataset& d);
LabelView ViewLabel(const v1::Label& l);
VersionView ViewVersion(const v1::DatasetSnapshot& s);
ExportView ViewExport(const v1::Export& e);
// No view for an absent run (nullptr).
std::optional<AutoAnnotateView> ViewAutoAnnotate(const v1::AutoAnnotateRun* run);
FileView ViewFile(const v1::Asset& a);
// A confidence of 0 that the cloud sent is kept; only an unset one is left out.
AnnotationView ViewAnnotation(const v1::Annotation& a);
// No view for an absent job (nullptr).
std::optional<OcrView> ViewOCR(const v1::OcrJob* job);
ModelView ViewModel(const v1::TrainingModel& m);
// Leaves `metrics` empty. A caller that has them adds the results of ViewMetrics to the view.
RunView ViewRun(const v1::TrainingRun& r);
MetricsView ViewMetrics(const v1::TrainingMetrics& m);

// Defined in the header because each enum type needs its own instance. The name goes on to the
// text overload, so both forms share the rules for prefix, case and "unspecified".
template <typename E>
requires std::is_enum_v<E> std::string Word(E value, std::string_view prefix) {
  return Word(cloud::EnumName(value), prefix);
}

}  // namespace ostrel::studio
