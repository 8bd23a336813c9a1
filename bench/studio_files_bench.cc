// A page of 50 images of the dataset file list, each with its thumbnail, through the Studio
// service in process against the stand-in cloud; the stand-in's file gateway passes a file
// server on that answers every file after 20 ms with 32 KiB (slow_file_server.mjs). Beside the
// baseline in the same run:
//   List/50: ListDatasetFiles of the page; counters peak_heap_MiB (above the call's start) and
//     peak_per_thumbnail_byte (that peak over the 50 thumbnails' bytes).
//   List/50/calls_alone: the same page of PDF files, which have no thumbnails: the cloud calls
//     around the thumbnails.
//   List/50/baseline_curl_parallel_8: `curl --parallel --parallel-max 8` of the same 50
//     thumbnail addresses through the same gateway.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_alloc.h"
#include "base/context.h"
#include "studio_cloud.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;

constexpr int kImages = 50;
// slow_file_server.mjs's default size.
constexpr size_t kThumbnailBytes = 32768;

std::string ThumbnailUrl(const bench::StudioCloud& cloud, int i) {
  return cloud.base_url() + "/files/thumb-" + std::to_string(i) + ".png";
}

// The stand-in's next ListAssets answer: the page of images, each with its thumbnail's address.
std::string PageAnswer(const bench::StudioCloud& cloud, const std::string& media_type) {
  std::string assets;
  for (int i = 0; i < kImages; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 500000 + i);
    if (i > 0) assets += ',';
    assets += std::string(R"({"id":")") + id + R"(","datasetId":")" + bench::kStudioDataset +
              R"(","name":"image-)" + std::to_string(i) + R"(.png","mimeType":")" + media_type +
              R"(","width":640,"height":480,"url":")" + cloud.base_url() + "/files/image-" +
              std::to_string(i) + R"(.png","thumbnailUrl":")" + ThumbnailUrl(cloud, i) + R"("})";
  }
  return R"({"procedure":"DatasetService/ListAssets","answers":[{"ok":{"assets":[)" + assets +
         R"(],"pagination":{}}}]})";
}

// Starts the file server, then points the stand-in's gateway at it.
struct Servers {
  Servers() { ::setenv("OSTREL_FILES_ORIGIN", files.base_url().c_str(), 1); }
  peers::StandIn files{"slow_file_server.mjs"};
};

void BM_List(benchmark::State& state, const std::string& media_type) {
  Servers servers;
  bench::StudioCloud cloud;
  const std::string answer = PageAnswer(cloud, media_type);
  const bool thumbnails = media_type == "image/png";
  ev1::ListDatasetFilesRequest req;
  req.set_dataset_id(bench::kStudioDataset);
  // A call before the timed ones, so that node's first run of each path is not timed.
  cloud.QueueAnswers(answer);
  if (!cloud.service().ListDatasetFiles(base::Context::Background(), req)) {
    state.SkipWithError("the first call failed");
  }
  size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cloud.QueueAnswers(answer);
    state.ResumeTiming();
    size_t before = bench::LiveBytes();
    bench::ResetPeak();
    auto page = cloud.service().ListDatasetFiles(base::Context::Background(), req);
    peak = std::max(peak, bench::PeakBytes() - before);
    if (!page) {
      state.SkipWithError(page.error().Message().c_str());
      break;
    }
    bool whole = page->files_size() == kImages;
    for (const auto& f : page->files()) {
      whole = whole && (thumbnails ? f.thumbnail().size() == kThumbnailBytes &&
                                         f.thumbnail_type() == "image/png"
                                   : f.thumbnail().empty());
    }
    if (!whole) {
      state.SkipWithError("not every thumbnail was read");
      break;
    }
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_per_thumbnail_byte"] =
      static_cast<double>(peak) / static_cast<double>(kImages * kThumbnailBytes);
}
BENCHMARK_CAPTURE(BM_List, images, std::string("image/png"))
    ->Name("List/50")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_List, documents, std::string("application/pdf"))
    ->Name("List/50/calls_alone")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ListCurlParallel(benchmark::State& state) {
  Servers servers;
  bench::StudioCloud cloud;
  const fs::path config = fs::temp_directory_path() / "ostrel_studio_files_bench.curl";
  {
    std::ofstream out(config);
    for (int i = 0; i < kImages; ++i) {
      out << "url = \"" << ThumbnailUrl(cloud, i) << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const std::string command =
      CURL " -s -S -f --no-progress-meter --parallel --parallel-max 8 -K " + config.string();
  if (std::system(command.c_str()) != 0) state.SkipWithError("the first curl failed");
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  fs::remove(config);
}
BENCHMARK(BM_ListCurlParallel)
    ->Name("List/50/baseline_curl_parallel_8")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
