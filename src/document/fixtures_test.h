// What the document tests share: a real one-pixel PNG, chart fences, reading a file, and running
// a Python script of the test with its arguments.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace ostrel::document::fixtures
