// Document writing beside other programs doing the same work in the same run: one 64 KiB
// Markdown (headings, lists, 20 tables, code) written as DOCX and as PPTX by us and by pandoc,
// and one 40-megapixel JPEG stored (decoded, scaled to 1600 pixels with Catmull-Rom, encoded at
// quality 85) by us and by Pillow (bicubic, quality 85). Each run of a picture is a child
// process, ours forked and Pillow's a Python program, so both report their own peak resident
// memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "document/pictures.h"
#include "document/render.h"

namespace ostrel::document {
namespace {

std::string Dir() {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "document-bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// About 64 KiB: sections of headings, paragraphs with emphasis, lists, a table and code.
std::string Markdown() {
  std::string md = "# Annual report\n\n";
  for (int s = 0; md.size() < 65536 - 2000; ++s) {
    md += "## Section " + std::to_string(s + 1) + "\n\n";
    md +=
        "The **results** of this part, with *notes* and `code` words, follow in a paragraph "
        "long enough to wrap over a few lines of the page. It says what changed and why.\n\n";
    md +=
        "- first point of the section\n- second point, a little longer than the first\n"
        "  1. a nested step\n  2. another step\n\n";
    if (s < 20) {
      md += "| Region | Q1 | Q2 | Q3 | Q4 |\n|---|---:|---:|---:|---:|\n";
      for (int r = 0; r < 12; ++r) {
        md += "| Region " + std::to_string(r) + " | " + std::to_string(100 + r) + " | " +
              std::to_string(200 + r) + " | " + std::to_string(300 + r) + " | " +
              std::to_string(400 + r) + " |\n";
      }
      md += "\n";
    }
    md += "```python\ndef total(rows):\n    return sum(r.amount for r in rows)\n```\n\n";
  }
  return md;
}

// Runs a command; its exit status and the child's peak resident memory in KiB.
std::pair<int, long> Spawn(const std::string& command) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// Our Render of the Markdown to one format, with the sizes of what went in and came out.
void OurRender(benchmark::State& state, std::string_view format) {
  agent::Document doc{.name = "report" + std::string(format), .markdown = Markdown()};
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = Render(base::Context::Background(), doc, format);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["markdown_bytes"] = static_cast<double>(doc.markdown.size());
  state.counters[std::string(format.substr(1)) + "_bytes"] = static_cast<double>(bytes);
}

// pandoc writing the same Markdown as one of its output formats, start-up included.
void Pandoc(benchmark::State& state, std::string_view format) {
  std::string in = Dir() + "/report.md";
  std::ofstream(in) << Markdown();
  std::string out = Dir() + "/pandoc." + std::string(format);
  std::string command = "pandoc -f gfm -t " + std::string(format) + " -o " + out + " " + in;
  for (auto _ : state) {
    if (Spawn(command).first != 0) state.SkipWithError("pandoc failed");
  }
  state.counters[std::string(format) + "_bytes"] =
      static_cast<double>(std::filesystem::file_size(out));
}

void BM_OurDocx(benchmark::State& state) { OurRender(state, ".docx"); }
BENCHMARK(BM_OurDocx)->Unit(benchmark::kMillisecond);

void BM_PandocDocx(benchmark::State& state) { Pandoc(state, "docx"); }
BENCHMARK(BM_PandocDocx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OurPptx(benchmark::State& state) { OurRender(state, ".pptx"); }
BENCHMARK(BM_OurPptx)->Unit(benchmark::kMillisecond);

void BM_PandocPptx(benchmark::State& state) { Pandoc(state, "pptx"); }
BENCHMARK(BM_PandocPptx)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 7300 x 5470 JPEG (39.9 million pixels) made once by Pillow.
std::string BigJpeg() {
  std::string path = Dir() + "/big.jpg";
  if (!std::filesystem::exists(path)) {
    std::string make = Dir() + "/make.py";
    std::ofstream(make) << "import sys\nfrom PIL import Image\n"
                           "im = Image.linear_gradient('L').resize((7300, 5470))\n"
                           "Image.merge('RGB', (im, im.rotate(90, expand=False), im))"
                           ".save(sys.argv[1], quality=90)\n";
    Spawn("/usr/bin/python3 " + make + " " + path);
  }
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_OurStorePicture(benchmark::State& state) {
  std::string jpeg = ReadAll(BigJpeg());
  long peak = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      auto stored = StorePicture(base::Context::Background(), jpeg);
      _exit(stored ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("store failed");
    peak = usage.ru_maxrss;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_OurStorePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PillowStorePicture(benchmark::State& state) {
  std::string jpeg = BigJpeg();
  std::string script = Dir() + "/store.py";
  std::ofstream(script) << "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                           "s = 1600 / max(im.size)\n"
                           "im.resize((int(im.size[0] * s), int(im.size[1] * s)), "
                           "Image.BICUBIC).save(sys.argv[2], quality=85)\n";
  long peak = 0;
  for (auto _ : state) {
    auto [status, rss] =
        Spawn("/usr/bin/python3 " + script + " " + jpeg + " " + Dir() + "/pillow.jpg");
    if (status != 0) state.SkipWithError("pillow failed");
    peak = rss;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_PillowStorePicture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel::document

BENCHMARK_MAIN();
