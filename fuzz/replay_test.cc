// Replays every fuzz target over its seed corpus (fuzz/corpus/NAME) and over every input that
// once made it fail (fuzz/regressions/NAME), in the ordinary build: a fault that was mended
// stays mended under this compiler too. A target signals a fault by crashing or aborting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace ostrel::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ReplayTest, EveryKeptInputPasses) {
  const std::string& name = GetParam();
  ASSERT_TRUE(Targets().contains(name));
  fs::path root = fs::path(OSTREL_SOURCE_DIR) / "fuzz";
  std::vector<fs::path> seeds = Inputs(root / "corpus" / name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << name;
  std::vector<fs::path> all = seeds;
  for (auto& p : Inputs(root / "regressions" / name)) all.push_back(p);
  for (const fs::path& p : all) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(p.string());
    Targets().at(name)(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplayTest,
                         ::testing::Values("connect", "http", "json", "yaml", "cel", "calculator",
                                           "model_events", "zip", "xml", "email", "html_text",
                                           "signed", "number_format", "pdf_count", "xlsx"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ostrel::fuzz
