// The walk of a picked folder of about 100,000 entries (100 folders of 990 files, 5 hidden files
// and 5 hidden folders each, the hidden folders holding a file that is never looked at), beside
// GNU find -P with the same prunes over the same tree, run as a process and read to its end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/studio/expand_paths.h"

namespace ostrel::engine::studio {
namespace {

namespace fs = std::filesystem;

// Removes the tree when the program ends.
struct Removed {
  std::string path;
  ~Removed() { fs::remove_all(path); }
};

const std::string& Tree() {
  static const Removed tree{[] {
    fs::path r = fs::temp_directory_path() / ("expand_paths_bench_" + std::to_string(::getpid()));
    fs::remove_all(r);
    for (int d = 0; d < 100; ++d) {
      fs::path folder = r / ("folder-" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 990; ++f) {
        std::ofstream(folder / ("scan-" + std::to_string(f) + ".png")) << "x";
      }
      for (int h = 0; h < 5; ++h) std::ofstream(folder / (".hidden-" + std::to_string(h)));
      for (int h = 0; h < 5; ++h) {
        fs::path hidden = folder / (".cache-" + std::to_string(h));
        fs::create_directories(hidden);
        std::ofstream(hidden / "inside.png");
      }
    }
    return r.string();
  }()};
  return tree.path;
}

void BM_ExpandPaths(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    ExpandedPaths found = ExpandPaths({root});
    if (found.files.size() != 99'000) state.SkipWithError("the walk found another number");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ExpandPaths)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineGnuFind(benchmark::State& state) {
  const std::string command =
      "find -P '" + Tree() +
      "' -mindepth 1 \\( -name '.*' -o -name '~$*' -o -iname thumbs.db -o -iname ehthumbs.db"
      " -o -iname desktop.ini -o \\( ! -type d \\( -iname '*.lnk' -o -iname '*.tmp' \\) \\) \\)"
      " -prune -o ! -type d -print";
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    size_t lines = 0;
    char chunk[1 << 16];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) {
      for (size_t i = 0; i < n; ++i) lines += chunk[i] == '\n';
    }
    if (lines != 99'000) state.SkipWithError("find found another number");
  }
}
BENCHMARK(BM_BaselineGnuFind)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::engine::studio

BENCHMARK_MAIN();
