/*
 * Checks the JSON text that the studio's views give for protobuf messages, which most cases write
 * in text format. One table of golden texts feeds two tests: the first compares byte for byte, the
 * second hands the same output to jq as an independent parser. Two more tests let Python and numpy
 * print floats and times and expect equal lines, and the last covers the enum wording on its own.
 * The tests therefore need jq and a Python with numpy on the machine.
 */
#include "studio/views.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/python_test.h"
#include "llm/content.h"

namespace ostrel::studio {
namespace {

// A text that does not parse is reported together with the text itself. EXPECT is used because
// ASSERT returns without a value and so cannot stand in a function that returns one; the test goes
// on with whatever was read.
template <typename M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// When the encoding fails, the failure is recorded here and the empty string lets the caller carry
// on to its own comparison instead of reading a result that is not there.
template <typename V>
std::string Json(const V& view) {
  auto text = llm::ContentJSON(view);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The view is a closure, so its message is parsed and encoded inside the test that calls it, and a
// failure in Parse or Json counts against that test.
struct Golden {
  std::string name;
  std::function<std::string()> view;
  std::string text;
};

// Key order, absent keys and the spelling of numbers are all part of each golden text, so a change
// to any of them in a view shows up here. A case added to this list runs in both the comparison
// and the jq test.
std::vector<Golden> Goldens() {
  return {
      {"dataset with counts of 0",
       [] {
         // The empty asset_counts is present, so both counts print as 0; the next case leaves the
         // message out and loses both keys. In the name only the quotes are escaped, while <, &
         // and > stay as they are.
         return Json(ViewDataset(Parse<v1::Dataset>(
             R"(id: "d1" name: "Cars <&> \"x\"" type: DATASET_TYPE_IMAGE asset_counts {})")));
       },
       R"({"id":"d1","name":"Cars <&> \"x\"","type":"image","files":0,"pending_review":0})"},
      {"dataset without counts",
       [] {
         return Json(ViewDataset(Parse<v1::Dataset>(
             R"(id: "d2" name: "Docs" description: "Invoices" type: DATASET_TYPE_DOCUMENT
                access: ACCESS_LEVEL_OWNER vocabulary: "IBAN")")));
       },
       R"({"id":"d2","name":"Docs","description":"Invoices","type":"document","access":"owner","vocabulary":"IBAN"})"},
      {"dataset of an undeclared type",
       [] {
         // The number 7 has no declared name, so the type prints as the string "7". The name was
         // never set and still prints, as "".
         auto d = Parse<v1::Dataset>(R"(id: "d3" asset_counts { total: 12 pending_review: 3 })");
         d.set_type(static_cast<v1::DatasetType>(7));
         return Json(ViewDataset(d));
       },
       R"({"id":"d3","name":"","type":"7","files":12,"pending_review":3})"},
      {"label",
       [] { return Json(ViewLabel(Parse<v1::Label>(R"(id: "l1" name: "car" color: "#ff0000")"))); },
       R"({"id":"l1","name":"car","color":"#ff0000","annotations":0})"},
      {"version without optional counts",
       [] {
         // The five plain counts print as 0 when unset, while pages, error, captured_at and
         // used_by_training leave no key.
         return Json(ViewVersion(Parse<v1::DatasetSnapshot>(
             R"(id: "v1" version: 1 status: DATASET_SNAPSHOT_STATUS_PENDING)")));
       },
       R"({"id":"v1","version":1,"status":"pending","files":0,"labels":0,"annotations":0,"approved_files":0,"approved_labels":0})"},
      {"version captured and used by a training",
       [] {
         // The capture time is the last nanosecond of 2025-12-30 in UTC. Rounding to the nearest
         // second would give 2025-12-31, so the expected day holds only if the fraction is cut
         // off.
         return Json(ViewVersion(Parse<v1::DatasetSnapshot>(
             R"(id: "v2" version: 2 status: DATASET_SNAPSHOT_STATUS_FAILED error: "broken"
                captured_at { seconds: 1767139199 nanos: 999999999 } asset_count: 5
                label_count: 2 annotation_count: 9 page_count: 4 approved_asset_count: 3
                approved_label_count: 1 retained_by_training: true)")));
       },
       R"({"id":"v2","version":2,"status":"failed","error":"broken","captured_at":"2025-12-30","files":5,"labels":2,"annotations":9,"pages":4,"approved_files":3,"approved_labels":1,"used_by_training":true})"},
      {"export in progress",
       [] {
         // The download_url is set here, yet the expected text has no key for it.
         return Json(ViewExport(Parse<v1::Export>(
             R"(id: "e1" format: EXPORT_FORMAT_COCO status: EXPORT_STATUS_RUNNING
                download_url: "https://files.example/x")")));
       },
       R"({"id":"e1","format":"coco","status":"running"})"},
      {"expired export of a version",
       [] {
         // An error set to "" leaves no key, just like an unset one. The expiry at second 0 is
         // still printed, because the timestamp is present, and its 5 nanoseconds are dropped.
         return Json(ViewExport(Parse<v1::Export>(
             R"(id: "e2" format: EXPORT_FORMAT_MARKDOWN_ZIP status: EXPORT_STATUS_EXPIRED
                error: "" asset_count: 7 annotation_count: 0 snapshot_id: "s1"
                snapshot_version: 3 expires_at { seconds: 0 nanos: 5 })")));
       },
       R"({"id":"e2","format":"markdown_zip","status":"expired","files":7,"version_id":"s1","version":3,"expires_at":"1970-01-01T00:00:00Z"})"},
      {"automatic annotation without labels",
       [] {
         // With no labels the key label_ids stays and holds null, not an empty list. The two
         // counts set to 0 are printed, while the unset asset_total leaves no key.
         auto run = Parse<v1::AutoAnnotateRun>(
             R"(id: "r1" status: AUTO_ANNOTATE_STATUS_RUNNING scope: AUTO_ANNOTATE_SCOPE_ALL
                asset_processed: 0 annotation_count: 0)");
         return Json(ViewAutoAnnotate(&run));
       },
       R"({"id":"r1","status":"running","scope":"all","label_ids":null,"files_done":0,"annotations":0})"},
      {"automatic annotation in full",
       [] {
         // The threshold is a float; widened to a double it would read 0.949999988079071, so the
         // expected 0.95 needs the shortest digits of the float itself.
         auto run = Parse<v1::AutoAnnotateRun>(
             R"(id: "r2" status: AUTO_ANNOTATE_STATUS_SUCCEEDED
                scope: AUTO_ANNOTATE_SCOPE_UNANNOTATED_ONLY
                conflict_policy: AUTO_ANNOTATE_CONFLICT_POLICY_OVERWRITE label_ids: "a"
                label_ids: "b" confidence_threshold: 0.95 error: "some failed" asset_total: 10
                asset_processed: 9 annotation_count: 30 discarded_count: 2)");
         return Json(ViewAutoAnnotate(&run));
       },
       R"({"id":"r2","status":"succeeded","scope":"unannotated_only","conflict":"overwrite","label_ids":["a","b"],"confidence_threshold":0.95,"error":"some failed","files":10,"files_done":9,"annotations":30,"discarded":2})"},
      {"file",
       [] {
         return Json(ViewFile(Parse<v1::Asset>(
             R"(id: "f1" name: "scan.pdf" mime_type: "application/pdf"
                review_status: ASSET_REVIEW_STATUS_PENDING_REVIEW page_count: 3
                text_extraction_status: OCR_JOB_STATUS_PARTIAL url: "https://x/y")")));
       },
       R"({"id":"f1","name":"scan.pdf","mime_type":"application/pdf","review_status":"pending_review","pages":3,"text_extraction":"partial"})"},
      {"file of sound",
       [] {
         // An unset review status prints as "", whereas the unset page count and text extraction
         // leave no key.
         return Json(ViewFile(Parse<v1::Asset>(
             R"(id: "f2" name: "a.mp3" mime_type: "audio/mpeg" duration_ms: 1500)")));
       },
       R"({"id":"f2","name":"a.mp3","mime_type":"audio/mpeg","review_status":"","duration_ms":1500})"},
      {"box annotation with confidence 0",
       [] {
         // A confidence that is set to 0 must be printed, since it differs from having none. The
         // height is the smallest positive float, and the whole number 2 prints without a
         // fraction.
         return Json(ViewAnnotation(Parse<v1::Annotation>(
             R"(id: "a1" label_id: "l1" bounding_box { x: 0.1 y: 2 width: 30.5 height: 1e-45 }
                source: ANNOTATION_SOURCE_AI confidence: 0 model_version: "m-2")")));
       },
       R"({"id":"a1","label_id":"l1","bounding_box":{"x":0.1,"y":2,"width":30.5,"height":1e-45},"source":"ai","confidence":0,"model_version":"m-2"})"},
      {"polygon annotation",
       [] {
         // The points stay one flat list of numbers in their given order. The third is the largest
         // finite float, whose exponent is printed with a plus sign.
         return Json(ViewAnnotation(Parse<v1::Annotation>(
             R"(id: "a2" label_id: "l1" polygon { points: [1, 2, 3.4028235e38, 4, 5, 0.95] }
                source: ANNOTATION_SOURCE_MANUAL)")));
       },
       R"({"id":"a2","label_id":"l1","polygon":[1,2,3.4028235e+38,4,5,0.95],"source":"manual"})"},
      {"polygon without points, neither shape",
       [] {
         // A polygon without points reads the same as no shape at all. The two objects are joined
         // into one text, which jq also accepts, as it reads a stream of values.
         return Json(ViewAnnotation(Parse<v1::Annotation>(R"(id: "a3" polygon {})"))) +
                Json(ViewAnnotation(Parse<v1::Annotation>(R"(id: "a4")")));
       },
       R"({"id":"a3","label_id":"","source":""}{"id":"a4","label_id":"","source":""})"},
      {"text extraction finished",
       [] {
         // With each page succeeded there is no unfinished_pages key, and failed_pages prints 0
         // although the job never set it.
         auto job = Parse<v1::OcrJob>(
             R"(status: OCR_JOB_STATUS_SUCCEEDED processed_page_count: 2 total_page_count: 2
                pages { page_index: 0 status: OCR_PAGE_STATUS_SUCCEEDED }
                pages { page_index: 1 status: OCR_PAGE_STATUS_SUCCEEDED })");
         return Json(ViewOCR(&job));
       },
       R"({"status":"succeeded","processed_pages":2,"total_pages":2,"failed_pages":0})"},
      {"text extraction with unfinished pages",
       [] {
         // Succeeded pages are left out and the others keep the order of the message, so index 2
         // comes before index 1. A page with no status counts as unfinished too, with the status
         // "".
         auto job = Parse<v1::OcrJob>(
             R"(status: OCR_JOB_STATUS_PARTIAL error: "2 pages failed" processed_page_count: 1
                failed_page_count: 1
                pages { page_index: 0 status: OCR_PAGE_STATUS_SUCCEEDED }
                pages { page_index: 2 status: OCR_PAGE_STATUS_FAILED error: "blank" }
                pages { page_index: 1 })");
         return Json(ViewOCR(&job));
       },
       R"({"status":"partial","error":"2 pages failed","processed_pages":1,"failed_pages":1,"unfinished_pages":[{"page_index":2,"status":"failed","error":"blank"},{"page_index":1,"status":""}]})"},
      {"model with a latest run",
       [] {
         return Json(ViewModel(Parse<v1::TrainingModel>(
             R"(id: "m1" name: "Cars" description: "finds cars" task: TRAINING_MODEL_TASK_DETECT
                default_base_model_id: "base-s" access: ACCESS_LEVEL_VIEW
                latest_run { id: "t1" status: TRAINING_STATUS_CANCELING } version_count: 2)")));
       },
       R"({"id":"m1","name":"Cars","description":"finds cars","task":"detect","default_base_model_id":"base-s","access":"view","latest_run":{"id":"t1","status":"canceling"},"versions":2})"},
      {"model never trained",
       [] { return Json(ViewModel(Parse<v1::TrainingModel>(R"(id: "m2" name: "New")"))); },
       R"({"id":"m2","name":"New","task":""})"},
      {"charged run with its trainer",
       [] {
         // Ten units make one credit, so 25 units print as 2.5. The fields inside rf_detr move up
         // directly into config, and the seed is the largest uint32, which a signed 32-bit type
         // would turn into -1.
         auto view = ViewRun(Parse<v1::TrainingRun>(
             R"(id: "t1" dataset_id: "d1" snapshot_id: "s1" snapshot_version: 2
                status: TRAINING_STATUS_RUNNING phase: TRAINING_PHASE_EVALUATING step: 40
                charged_credit_units: 25
                config { rf_detr { epochs: 10 batch_size: 4 seed: 4294967295
                                   validation_percent: 20 } })"));
         // The metrics are added to the view by hand after ViewRun. The expected keys are in byte
         // order, capitals first: Map, loss, map50. A protobuf map has no fixed iteration order,
         // so without sorting this text could vary.
         view.metrics.push_back(ViewMetrics(Parse<v1::TrainingMetrics>(
             R"(step: 40 values { key: "map50" value: 0.5 } values { key: "loss" value: 0.1 }
                values { key: "Map" value: 1e21 })")));
         return Json(view);
       },
       R"({"id":"t1","dataset_id":"d1","version_id":"s1","version":2,"status":"running","phase":"evaluating","step":40,"charged_credits":2.5,"config":{"epochs":10,"batch_size":4,"seed":4294967295,"validation_percent":20},"metrics":[{"step":40,"values":{"Map":1e+21,"loss":0.1,"map50":0.5}}]})"},
      {"uncharged run without a trainer",
       [] {
         // The 3 units must print as 0.3; multiplying by 0.1 in doubles would print
         // 0.30000000000000004. Without a trainer there is no config key.
         return Json(ViewRun(Parse<v1::TrainingRun>(
             R"(id: "t2" status: TRAINING_STATUS_QUEUED failure_code: "no_gpu"
                charged_credit_units: 3)")));
       },
       R"({"id":"t2","dataset_id":"","version_id":"","version":0,"status":"queued","step":0,"failure_code":"no_gpu","charged_credits":0.3})"},
  };
}

TEST(Views, EqualTheirGoldenTexts) {
  for (const auto& g : Goldens()) EXPECT_EQ(g.view(), g.text) << g.name;
  // A null message gives no view at all, not an empty object.
  EXPECT_EQ(ViewAutoAnnotate(nullptr), std::nullopt);
  EXPECT_EQ(ViewOCR(nullptr), std::nullopt);
  // Both runs in the table set their charge, so the unset case is checked here: the key must be
  // missing, not 0.
  EXPECT_EQ(Json(ViewRun(Parse<v1::TrainingRun>("id: \"t3\""))).find("charged_credits"),
            std::string::npos);
}

TEST(Views, ParseWithJq) {
  // mkstemp writes the chosen name over the six X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/studio-views-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string all;
  for (const auto& g : Goldens()) all += g.view() + "\n";
  ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  // jq exits non-zero on any text that is not JSON; -e also on a last value of null or false.
  std::string cmd = "jq -e -c . < " + std::string(path) + " > /dev/null";
  // The status is also non-zero when the shell cannot find jq, so a missing tool fails the test
  // instead of passing it.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::remove(path);
}

TEST(Views, FloatsReadLikeNumpy) {
  // Besides everyday fractions these are the smallest positive float (1e-45), the largest finite
  // one and the smallest normal one (1.1754944e-38), where digits and exponents are hardest to get
  // right.
  const float values[] = {0.1f, 0.95f, 1e-45f, 3.4028235e38f, 0.05f, 123.25f, 1.1754944e-38f};
  std::string bits, ours;
  for (float f : values) {
    // The bits travel as an integer, so numpy gets exactly the same float with no decimal
    // conversion in between.
    bits += std::to_string(std::bit_cast<uint32_t>(f)) + "\n";
    v1::AutoAnnotateRun run;
    run.set_confidence_threshold(f);
    std::string text = Json(ViewAutoAnnotate(&run));
    // 23 is the length of the quoted key with its colon. The value ends at the next comma, so
    // another key has to follow it in the view.
    auto at = text.find("\"confidence_threshold\":") + 23;
    ours += text.substr(at, text.find(',', at) - at) + "\n";
  }
  std::string numpy = ingest::testing::RunPython(
      "import sys, numpy as np\n"
      "for line in sys.stdin:\n"
      "    print(repr(np.array([int(line)], dtype=np.uint32).view(np.float32)[0]))\n",
      bits);
  EXPECT_EQ(ours, numpy);
}

TEST(Views, DaysAndMomentsReadLikePython) {
  // The ends are the first second of year 1 and the last of year 9999, the limits of both a
  // protobuf Timestamp and Python's datetime. Between them lie 1900, seconds just before midnight
  // ahead of the epoch, and the leap day 2000-02-29.
  const int64_t seconds[] = {-62135596800, -2208988800, -86401, -1, 0, 951782400, 253402300799};
  std::string input, ours;
  for (int64_t s : seconds) {
    google::protobuf::Timestamp t;
    t.set_seconds(s);
    // Nanos count forward even before the epoch, so second -1 must still read
    // 1969-12-31T23:59:59Z; rounding up would give 1970.
    t.set_nanos(999999999);
    input += std::to_string(s) + "\n";
    ours += Day(&t) + " " + Moment(&t) + "\n";
  }
  // Python gets whole seconds only, so equal lines also show that the nanoseconds are dropped.
  // Adding to the epoch avoids the platform's time functions and their ranges.
  std::string python = ingest::testing::RunPython(
      "import sys\n"
      "from datetime import datetime, timedelta, timezone\n"
      "epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)\n"
      "for line in sys.stdin:\n"
      "    t = epoch + timedelta(seconds=int(line))\n"
      "    print(t.date().isoformat(), t.isoformat().replace('+00:00', 'Z'))\n",
      input);
  EXPECT_EQ(ours, python);
  EXPECT_EQ(Day(nullptr), "");
  EXPECT_EQ(Moment(nullptr), "");
}

TEST(Word, DropsThePrefixAndLowerCases) {
  EXPECT_EQ(Word(v1::DATASET_TYPE_IMAGE, "DATASET_TYPE_"), "image");
  EXPECT_EQ(Word(v1::ASSET_REVIEW_STATUS_PENDING_REVIEW, "ASSET_REVIEW_STATUS_"), "pending_review");
  // The value 0 gives an empty word, not "unspecified".
  EXPECT_EQ(Word(v1::EXPORT_STATUS_UNSPECIFIED, "EXPORT_STATUS_"), "");
  EXPECT_EQ(Word(static_cast<v1::ExportStatus>(7), "EXPORT_STATUS_"), "7");
  // A prefix that does not match is ignored, and the whole name is lower-cased.
  EXPECT_EQ(Word(v1::EXPORT_FORMAT_LLM_WIKI, "OTHER_"), "export_format_llm_wiki");
}

}  // namespace
}  // namespace ostrel::studio
