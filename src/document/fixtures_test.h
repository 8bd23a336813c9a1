// What the document tests share: a real one-pixel PNG, chart fences, reading a file, running
// a Python script of the test with its arguments, the pictures and golden parts of the packages,
// and renders made at once.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "document/render.h"
#include "index/test_util_test.h"

namespace ostrel::document::fixtures {

// A 1x1 red PNG as Pillow writes it.
inline const std::string kTinyPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);

// n valid chart fences, each followed by a blank line.
inline std::string ChartFences(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out +=
        "```chart\n"
        R"({"type":"line","title":"C","labels":["a","b"],"series":[{"name":"s","values":[1,2]}]})"
        "\n```\n\n";
  }
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the script into the folder and runs it with Debian's Python (where its modules are);
// its standard output and error, and its status.
inline index::testing::CommandResult Python(const index::testing::TempDir& dir,
                                            const std::string& script, const std::string& args) {
  index::testing::WriteFile(dir / "script.py", script);
  return index::testing::Run("/usr/bin/python3 " + dir / "script.py" + " " + args + " 2>&1");
}

// Has LibreOffice headless convert the file of the folder into a PDF beside it, then runs the
// commands (in the folder) that read it; the output of those commands and the status.
inline index::testing::CommandResult OfficePdf(const index::testing::TempDir& dir,
                                               const std::string& file,
                                               const std::string& commands) {
  return index::testing::Run("cd " + index::testing::Quote(dir.path()) +
                             " && timeout 180 soffice -env:UserInstallation=file://" + dir.path() +
                             "/profile --headless --convert-to pdf " + file +
                             " >/dev/null 2>&1 && " + commands);
}

// The pictures of a golden package, made by Pillow in the folder: logo.png of 400x100,
// photo.jpg of 800x600, diagram.png of the size given and a blank chart.png of 1800x900.
inline index::testing::CommandResult GoldenPictures(const index::testing::TempDir& dir,
                                                    int diagram_width, int diagram_height) {
  return Python(dir, R"(import sys
from PIL import Image
d, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
Image.new('RGB', (400, 100), (47, 111, 222)).save(d + '/logo.png')
Image.new('RGB', (800, 600), (200, 120, 40)).save(d + '/photo.jpg', quality=90)
Image.new('RGB', (w, h), (20, 160, 90)).save(d + '/diagram.png')
Image.new('RGB', (1800, 900), (255, 255, 255)).save(d + '/chart.png')
)",
                index::testing::Quote(dir.path()) + " " + std::to_string(diagram_width) + " " +
                    std::to_string(diagram_height));
}

// An XML or relationships part of a package against its golden copy in testdata/<folder>/
// (OSTREL_WRITE_GOLDEN=1 rewrites the copy), and read by xmllint. Other parts are skipped.
inline void ExpectGoldenPart(const index::testing::TempDir& dir, std::string_view folder,
                             const std::string& name, const std::string& content) {
  if (!name.ends_with(".xml") && !name.ends_with(".rels")) return;
  std::string golden = std::string(OSTREL_SOURCE_DIR) + "/src/document/testdata/" +
                       std::string(folder) + "/" + (name == "_rels/.rels" ? "_rels/rels" : name);
  if (std::getenv("OSTREL_WRITE_GOLDEN")) index::testing::WriteFile(golden, content);
  EXPECT_EQ(content, ReadFile(golden)) << name;
  index::testing::WriteFile(dir / "part.xml", content);
  auto lint = index::testing::Run("xmllint --noout " + dir / "part.xml" + " 2>&1");
  EXPECT_EQ(lint.status, 0) << name << ": " << lint.out;
}

// Eight renders of the document in the format made at once, each equal to one made alone.
inline void ExpectRendersAtOnceMatchOneAlone(const agent::Document& d, std::string_view format) {
  std::string alone = *Render(base::Context::Background(), d, format);
  std::vector<std::future<base::Result<std::string>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async,
                              [&] { return Render(base::Context::Background(), d, format); }));
  }
  for (auto& r : runs) EXPECT_EQ(r.get().value(), alone);
}

}  // namespace ostrel::document::fixtures
