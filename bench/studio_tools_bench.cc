// The Studio tools' hot paths, each beside a baseline in the same run:
//   DatasetJSON:           get_dataset's answer with 1,000 labels, 50 versions and 50 exports,
//                          its view tree encoded through src/json.
//   NlohmannDump:          the same tree, held as nlohmann::ordered_json, dumped (same bytes).
//   DatasetViewsAndJSON:   the views made from the cloud's messages, then encoded.
//   GetDatasetFileImage:   get_dataset_file with the image, a 20 MiB file from the scripted
//                          cloud on loopback, through the toolset as the agent runs it.
//   CurlImage:             the same 20 MiB fetched with bare libcurl into one string of the
//                          file's size.
//   Sniff:                 the content sniffer over a set of buffers of many types.
//   DetectContentTypeNode: npm detect-content-type over the same buffers, timed inside node.
// Counters: peak_heap_mb (above the iteration's start), bytes_per_second, sniffs_per_s.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/types.h"
#include "agent_alloc.h"
#include "base/context.h"
#include "cloud/client.h"
#include "cloud_child.h"
#include "fakecloud/fake_cloud.h"
#include "llm/content.h"
#include "ostrel/v1/dataset_service.connect.h"
#include "sniff/sniff.h"
#include "studio/toolset.h"
#include "studio/views.h"

namespace {

using namespace ostrel;

// Times three kinds of work on fixed, generated input. Records makes cloud messages and Views
// turns them into a DatasetRead, which the JSON benchmarks encode, dump or rebuild in each pass.
// The two image benchmarks fetch the same file through g_url, which main has to set before any
// benchmark runs; ScriptFiles supplies the handlers that answer them. The sniffing pair shares
// SniffBuffers, and the node side passes only if its verdicts equal those of the C++ sniffer.
constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kDataset[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr char kFile[] = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
// One constant sizes the served body, both benchmarks' length checks and their byte rates, so a
// change here keeps them in step.
constexpr size_t kImageBytes = 20 * 1024 * 1024;

// Pads the number to twelve digits, so Id(3004) ends in 000000003004. The 36 characters and the
// terminator fit the 40-byte buffer.
std::string Id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

// ---- get_dataset's JSON ----

// get_dataset's answer as the tool writes it.
struct DatasetRead {
  studio::DatasetView dataset;
  std::vector<studio::LabelView> labels;
  std::vector<studio::VersionView> versions;
  std::vector<studio::ExportView> exports;
  // The three lists carry kOmitEmpty and the dataset does not. Records fills all the lists, so the
  // benchmarks encode all four keys.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset", &DatasetRead::dataset),
                        json::Field("labels", &DatasetRead::labels, json::kOmitEmpty),
                        json::Field("versions", &DatasetRead::versions, json::kOmitEmpty),
                        json::Field("exports", &DatasetRead::exports, json::kOmitEmpty));
  }
};

// Keeps the messages apart from their views, so that making the views can be timed with the
// encoding or left out of it.
struct CloudRecords {
  v1::Dataset dataset;
  std::vector<v1::Label> labels;
  std::vector<v1::DatasetSnapshot> versions;
  std::vector<v1::Export> exports;
};

CloudRecords Records() {
  CloudRecords r;
  r.dataset.set_id(kDataset);
  // The angle brackets and ampersand here, and the accented letter in the description, are
  // characters on which JSON writers differ. nlohmann's dump leaves them unescaped by default, so
  // the byte comparison in BM_NlohmannDump holds only if src/json does the same.
  r.dataset.set_name("Vehicles <cars & trucks>, Milano");
  r.dataset.set_type(v1::DATASET_TYPE_IMAGE);
  r.dataset.set_description("Street images of vehicles, labelled by kind — été 2026.");
  for (int i = 0; i < 1000; ++i) {
    v1::Label& l = r.labels.emplace_back();
    l.set_id(Id(1000 + i));
    l.set_dataset_id(kDataset);
    // The inner quotes make every label name need escaping in the JSON.
    l.set_name("label \"" + std::to_string(i) + "\" voiture");
    l.set_color("#e6194b");
    l.set_usage_count(i * 37);
  }
  for (int i = 0; i < 50; ++i) {
    v1::DatasetSnapshot& s = r.versions.emplace_back();
    // Labels take ids from 1000 to 1999, versions from 3000 and exports from 4000, so no two
    // records share one.
    s.set_id(Id(3000 + i));
    s.set_dataset_id(kDataset);
    s.set_version(i + 1);
    s.set_status(v1::DATASET_SNAPSHOT_STATUS_SUCCEEDED);
    s.set_asset_count(1200 + i);
    s.set_label_count(40);
    s.set_annotation_count(9000 + i);
    s.set_approved_asset_count(1100);
    s.set_approved_label_count(38);
    s.mutable_captured_at()->set_seconds(1767052800 + i * 86400);
  }
  for (int i = 0; i < 50; ++i) {
    v1::Export& e = r.exports.emplace_back();
    e.set_id(Id(4000 + i));
    e.set_dataset_id(kDataset);
    e.set_format(v1::EXPORT_FORMAT_COCO);
    e.set_status(v1::EXPORT_STATUS_SUCCEEDED);
    e.set_asset_count(1200);
    e.set_annotation_count(9000);
    // Export i points at version i of the loop above: for i = 4 that is Id(3004) with version
    // number 5. The two loops must keep the same numbering.
    e.set_snapshot_id(Id(3000 + i));
    e.set_snapshot_version(i + 1);
    e.set_download_url("https://files.example.com/exports/" + Id(4000 + i) + ".zip?sig=abc&x=1");
    e.mutable_expires_at()->set_seconds(1767139200 + i * 3600);
  }
  return r;
}

// Keeps the order of the records. The vectors grow as they are filled, and that cost is part of
// BM_DatasetViewsAndJSON's time.
DatasetRead Views(const CloudRecords& r) {
  DatasetRead read{.dataset = studio::ViewDataset(r.dataset)};
  for (const auto& l : r.labels) read.labels.push_back(studio::ViewLabel(l));
  for (const auto& s : r.versions) read.versions.push_back(studio::ViewVersion(s));
  for (const auto& e : r.exports) read.exports.push_back(studio::ViewExport(e));
  return read;
}

void BM_DatasetJSON(benchmark::State& state) {
  const DatasetRead read = Views(Records());
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = llm::ContentJSON(read);
    if (!text) {
      state.SkipWithError("not encoded");
      return;
    }
    // The tree does not change between passes, so the last size stands for all of them when the
    // byte rate is computed below.
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_NlohmannDump(benchmark::State& state) {
  auto text = llm::ContentJSON(Views(Records()));
  // ordered_json keeps the keys in the order they were parsed. Plain nlohmann::json sorts them,
  // and the comparison below would then fail.
  const auto tree = nlohmann::ordered_json::parse(*text);
  if (tree.dump() != *text) {
    state.SkipWithError("nlohmann writes other bytes for the same tree");
    return;
  }
  for (auto _ : state) {
    std::string out = tree.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_DatasetViewsAndJSON(benchmark::State& state) {
  const CloudRecords records = Records();
  for (auto _ : state) {
    // The views are made inside the loop, so the gap to BM_DatasetJSON is the cost of building and
    // freeing them.
    auto text = llm::ContentJSON(Views(records));
    benchmark::DoNotOptimize(text->data());
  }
}

BENCHMARK(BM_DatasetJSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatasetViewsAndJSON)->Unit(benchmark::kMicrosecond);

// ---- get_dataset_file with a 20 MiB image ----

std::string g_url;

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "bench-token"; }
};

void BM_GetDatasetFileImage(benchmark::State& state) {
  auto client = cloud::New({.api = g_url, .credentials = std::make_shared<FixedToken>()});
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  agent::Toolset set = studio::Toolset({.cloud = *client, .organization = kOrg});
  const agent::Tool* tool = nullptr;
  // `tool` points into set.deferred, so `set` must stay alive and unchanged while the loop runs.
  for (const auto& t : set.deferred) {
    if (t.definition.name == "get_dataset_file") tool = &t;
  }
  const std::string args = std::string(R"({"dataset_id":")") + kDataset + R"(","file_id":")" +
                           kFile + R"(","include":["image"]})";
  for (auto _ : state) {
    bench::ResetPeak();
    // Read after the peak is reset and before the call, so everything the call allocates counts,
    // the bound toolset included.
    const size_t before = bench::LiveBytes();
    auto r = tool->execute(set.bind(base::Context::Background()), args);
    // The image must arrive as one block of exactly the served size; a missing or resized one ends
    // the benchmark instead of giving a flattering time.
    if (!r || r->images.size() != 1 || r->images[0].data.size() != kImageBytes) {
      state.SkipWithError("the image was not shown");
      return;
    }
    // Megabytes of 10^6 bytes: one copy of the image alone is 20,971,520 bytes, or about 21.0.
    // Each pass overwrites the counter, so the last one is reported.
    state.counters["peak_heap_mb"] = (bench::PeakBytes() - before) / 1e6;
    benchmark::DoNotOptimize(r->images[0].data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

// libcurl's write callback. It must return the full size * n, since any other count makes libcurl
// abort the transfer with a write error.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The floor: one libcurl handle (its connection reused) fetching the file into one string
// reserved to the file's size.
void BM_CurlImage(benchmark::State& state) {
  const std::string url = g_url + "/files/big.png";
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // The swap releases the last pass's buffer. A clear() would keep the capacity, `before` would
    // already include it, and the peak would read close to zero.
    std::string().swap(body);
    bench::ResetPeak();
    const size_t before = bench::LiveBytes();
    // Reserved after `before` is read, so the buffer counts towards the peak, and Append then has
    // room for the whole file without reallocating.
    body.reserve(kImageBytes);
    long status = 0;
    // libcurl reports CURLE_OK for an HTTP error page too unless told otherwise, so the status and
    // the length are checked as well.
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
        body.size() != kImageBytes) {
      state.SkipWithError("the floor did not fetch the file");
      // Leaves the loop rather than the function, so that the handle is still cleaned up.
      break;
    }
    state.counters["peak_heap_mb"] = (bench::PeakBytes() - before) / 1e6;
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  curl_easy_cleanup(h);
}

// Both benchmarks spend time waiting on the socket, which CPU time would miss, so their rates use
// wall time.
BENCHMARK(BM_GetDatasetFileImage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlImage)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the sniffer ----

// Buffers of the kinds the tools meet: images, documents, media, archives, text and binary,
// each at least 512 bytes so that both sides read a whole window.
std::vector<std::string> SniffBuffers() {
  // Pads a head to 1024 bytes. A head passed as a plain literal ends at its first zero byte, so
  // those with zeros inside are built with an explicit length.
  auto with = [](std::string head, char fill = 'x') {
    head.resize(1024, fill);
    return head;
  };
  std::string text;
  while (text.size() < 1024) text += "Plain words of a note, line after line.\n";
  std::string binary(1024, '\0');
  // Since 7 shares no factor with 256, the bytes run through all 256 values, four times each in
  // 1024 bytes: 0, 7, 14 and so on, with index 37 giving 259 - 256 = 3.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  // In the MP4 head the literal is split after \x18 because the f of ftyp is a hex digit and would
  // be read as part of the escape.
  return {
      with("\x89PNG\r\n\x1a\n", '\0'),
      with("\xff\xd8\xff\xe0", '\0'),
      with("GIF89a", '\0'),
      with(std::string("RIFF\0\0\0\0WEBPVP8 ", 16), '\0'),
      with("BM", '\0'),
      with(std::string("\0\0\0\x18"
                       "ftypmp42\0\0\0\0mp42isom",
                       24),
           '\0'),
      with("%PDF-1.7\n"),
      with("  \n<!DOCTYPE html><html><head><title>t</title>"),
      with("<?xml version=\"1.0\"?><root/>"),
      with("PK\x03\x04", '\0'),
      with("\x1f\x8b\x08", '\0'),
      text.substr(0, 1024),
      binary,
  };
}

void BM_Sniff(benchmark::State& state) {
  const auto buffers = SniffBuffers();
  for (auto _ : state) {
    for (const auto& b : buffers) {
      std::string type = sniff::ContentType(b);
      benchmark::DoNotOptimize(type.data());
    }
  }
  // kIsRate divides the total by the elapsed time; the total is passes times buffers, not passes
  // alone.
  state.counters["sniffs_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * buffers.size()), benchmark::Counter::kIsRate);
}

// npm detect-content-type over the same buffers, in one node process that times its own loop
// (the process start is not counted). Its verdicts must equal the sniffer's.
void BM_DetectContentTypeNode(benchmark::State& state) {
  const auto buffers = SniffBuffers();
  const auto dir =
      std::filesystem::temp_directory_path() / ("studio_sniff_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string command = std::string(NODE) + " " + OSTREL_SOURCE_DIR +
                        "/bench/studio_sniff_node.mjs " + OSTREL_SOURCE_DIR + "/test/peers " +
                        std::to_string(state.range(0));
  std::string want;
  for (size_t i = 0; i < buffers.size(); ++i) {
    auto path = dir / std::to_string(i);
    std::ofstream(path, std::ios::binary) << buffers[i];
    // The paths go on the command line in the same order as the lines of `want`, as the verdicts
    // are compared by position. The temporary stream above is closed at the end of its statement,
    // so each file is complete before node starts.
    command += " " + path.string();
    want += sniff::ContentType(buffers[i]) + "\n";
  }
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char chunk[256];
    while (p != nullptr && fgets(chunk, sizeof chunk, p) != nullptr) out += chunk;
    if (p == nullptr || pclose(p) != 0) {
      state.SkipWithError("node failed");
      break;
    }
    // The verdicts, one a line, then the nanoseconds of the timed loop.
    size_t last = out.rfind('\n', out.size() - 2);
    // `last` is the newline before the final number; the search starts at size - 2 to pass over
    // the closing one. For "a\nb\n123\n" it is 3, so the verdicts are "a\nb\n" and the number is
    // read from "123\n".
    if (out.substr(0, last + 1) != want) {
      state.SkipWithError(("the verdicts differ:\n" + out).c_str());
      break;
    }
    double ns = std::stod(out.substr(last + 1));
    state.SetIterationTime(ns / 1e9);
    // With 200,000 rounds over 13 buffers there are 2,600,000 sniffs, so 1.3e9 ns gives 2,000,000
    // per second.
    state.counters["sniffs_per_s"] =
        static_cast<double>(state.range(0) * static_cast<int64_t>(buffers.size())) / (ns / 1e9);
  }
  // Failures above break out of the loop rather than return, so the folder is removed on those
  // paths too.
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Sniff);
BENCHMARK(BM_DetectContentTypeNode)
    ->Arg(200000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---- the scripted cloud ----

// GetAsset answers one PNG file whose address lies on the scripted cloud itself.
class Files : public v1::DatasetServiceHandler {
 public:
  // Holds the cloud by plain pointer without owning it, so the cloud must outlive the handler.
  explicit Files(const fakecloud::FakeCloud* cloud) : cloud_(cloud) {}
  base::Result<v1::GetAssetResponse> GetAsset(const base::Context&,
                                              const v1::GetAssetRequest& req) override {
    v1::GetAssetResponse resp;
    v1::Asset* a = resp.mutable_asset();
    // Echoes whatever id was asked for, so kFile needs no matching record on the cloud.
    a->set_id(req.asset_id());
    a->set_dataset_id(kDataset);
    a->set_name("big.png");
    a->set_mime_type("image/png");
    a->set_width(4096);
    a->set_height(4096);
    // The cloud's url is read when a request comes in, not when the handler is built.
    a->set_url(cloud_->url() + "/files/big.png");
    return resp;
  }

 private:
  const fakecloud::FakeCloud* cloud_;
};

// The handler and the image are static because requests use them after this function has returned.
// The handler keeps the cloud of the first call, so script only one cloud per process.
void ScriptFiles(fakecloud::FakeCloud& cloud) {
  static Files files(&cloud);
  v1::Register(cloud.rpc(), files);
  static std::string image = [] {
    std::string bytes(kImageBytes, '\0');
    // Replaces eight bytes with the eight of the PNG signature, so the length stays kImageBytes.
    // The rest is zeros: enough to be recognised as PNG, but not a picture that decodes.
    bytes.replace(0, 8, "\x89PNG\r\n\x1a\n");
    return bytes;
  }();
  cloud.Handle("/files/big.png", [](const base::Context&, const fakecloud::Received&) {
    return fakecloud::Answer{.body = image, .content_type = "image/png"};
  });
}

}  // namespace

int main(int argc, char** argv) {
  int keep_alive = -1;
  // An empty url stops the run before any benchmark could use it. keep_alive is held until the
  // benchmarks have finished and closed only then.
  g_url = bench::StartCloudChild(ScriptFiles, &keep_alive);
  if (g_url.empty()) return 1;
  // Done once here, ahead of the first curl_easy_init, which would otherwise do the global setup
  // itself inside a benchmark.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(keep_alive);
  return 0;
}
