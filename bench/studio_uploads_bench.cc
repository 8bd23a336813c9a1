// AddDatasetFiles through the Studio service in process, against the stand-in cloud (node, a
// child process) whose dataset-file gateway reads each form with busboy, each beside a baseline
// to the same gateway in the same run.
//   Add/1000: a picked folder of 1,000 PNG files of 4 KiB; counter files_per_s.
//   Add/1000/baseline_curl_loop: a shell loop of one `curl -F` per file of the same folder.
//   Add/1000/baseline_curl_one_process: one curl sending the same forms one after another over
//     its one connection (a config of 1,000 transfers), the floor of the transfers alone.
//   Add/64MiB: one PNG of 64 MiB; counter peak_growth_MiB (the process's resident high-water
//     mark over the call, above its resident set before).
//   Add/64MiB/baseline_curl_F: `curl -F` of the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "resident.h"
#include "studio_cloud.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;

constexpr int kSmallFiles = 1000;
constexpr size_t kSmallBytes = 4096;
constexpr size_t kLargeBytes = size_t{64} << 20;
constexpr char kFolderName[] = "ostrel_studio_uploads_bench";

// A PNG's signature and header chunk, then filler, `bytes` long in all.
void WritePng(const fs::path& path, size_t bytes) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  const std::string head("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  block.replace(0, head.size(), head);
  std::ofstream out(path, std::ios::binary);
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

const fs::path& Folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / kFolderName;
    fs::remove_all(d);
    fs::create_directories(d / "small");
    for (int i = 0; i < kSmallFiles; ++i) {
      WritePng(d / "small" / ("scan-" + std::to_string(i) + ".png"), kSmallBytes);
    }
    WritePng(d / "large.png", kLargeBytes);
    return d;
  }();
  return dir;
}

// The app's end of the stream: counts the files added.
class CountingApp : public rpc::MessageSink {
 public:
  base::Status Send(const rpc::Message& message) override {
    const auto& event = static_cast<const ev1::AddDatasetFilesResponse&>(message);
    if (event.state() == ev1::UPLOAD_STATE_ADDED) ++added;
    return {};
  }
  int added = 0;
};

// The files added by one AddDatasetFiles of `paths`, or -1 when the stream failed.
int Add(ostrel::bench::StudioCloud& cloud, const std::vector<std::string>& paths) {
  CountingApp app;
  rpc::ServerStream<ev1::AddDatasetFilesResponse> stream(app);
  ev1::AddDatasetFilesRequest req;
  req.set_dataset_id(ostrel::bench::kStudioDataset);
  for (const auto& p : paths) req.add_paths(p);
  if (!cloud.service().AddDatasetFiles(base::Context::Background(), req, stream)) return -1;
  return app.added;
}

void BM_AddSmallFiles(benchmark::State& state) {
  const std::string dir = (Folder() / "small").string();
  ostrel::bench::StudioCloud cloud;
  // A stream before the timed ones, so that node's first run of each path is not timed.
  if (Add(cloud, {dir}) != kSmallFiles) state.SkipWithError("the first stream failed");
  for (auto _ : state) {
    if (Add(cloud, {dir}) != kSmallFiles) state.SkipWithError("not every file was added");
  }
  state.counters["files_per_s"] =
      benchmark::Counter(kSmallFiles * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddSmallFiles)->Name("Add/1000")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddSmallFilesCurlLoop(benchmark::State& state) {
  const std::string dir = (Folder() / "small").string();
  ostrel::bench::StudioCloud cloud;
  const std::string command =
      "for f in " + dir + "/*.png; do " CURL " -s -f -o /dev/null -F \"file=@$f;type=image/png\" " +
      cloud.UploadUrl() + " || exit 1; done";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.counters["files_per_s"] =
      benchmark::Counter(kSmallFiles * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddSmallFilesCurlLoop)
    ->Name("Add/1000/baseline_curl_loop")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AddSmallFilesOneCurl(benchmark::State& state) {
  const fs::path dir = Folder() / "small";
  ostrel::bench::StudioCloud cloud;
  const fs::path config = Folder() / "small.curl";
  {
    std::ofstream out(config);
    for (int i = 0; i < kSmallFiles; ++i) {
      out << "url = \"" << cloud.UploadUrl() << "\"\nform = \"file=@"
          << (dir / ("scan-" + std::to_string(i) + ".png")).string()
          << ";type=image/png\"\noutput = /dev/null\nfail\n"
          << (i + 1 < kSmallFiles ? "next\n" : "");
    }
  }
  const std::string command = CURL " -s -K " + config.string();
  if (std::system(command.c_str()) != 0) state.SkipWithError("the first curl failed");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.counters["files_per_s"] =
      benchmark::Counter(kSmallFiles * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddSmallFilesOneCurl)
    ->Name("Add/1000/baseline_curl_one_process")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AddLargeFile(benchmark::State& state) {
  const std::string file = (Folder() / "large.png").string();
  ostrel::bench::StudioCloud cloud;
  if (Add(cloud, {file}) != 1) state.SkipWithError("the first stream failed");
  int64_t growth = 0;
  for (auto _ : state) {
    int64_t before = ostrel::bench::StatusBytes("VmRSS:");
    ostrel::bench::ResetResidentPeak();
    if (Add(cloud, {file}) != 1) state.SkipWithError("the file was not added");
    growth = std::max(growth, ostrel::bench::StatusBytes("VmHWM:") - before);
  }
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(kLargeBytes >> 20) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
}
BENCHMARK(BM_AddLargeFile)->Name("Add/64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddLargeFileCurl(benchmark::State& state) {
  const std::string file = (Folder() / "large.png").string();
  ostrel::bench::StudioCloud cloud;
  const std::string command =
      CURL " -s -f -o /dev/null -F \"file=@" + file + ";type=image/png\" " + cloud.UploadUrl();
  if (std::system(command.c_str()) != 0) state.SkipWithError("the first curl failed");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(kLargeBytes >> 20) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddLargeFileCurl)
    ->Name("Add/64MiB/baseline_curl_F")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The 68 MiB of files go with the run.
  fs::remove_all(fs::temp_directory_path() / kFolderName);
  return 0;
}
