// Test helper: runs a python3 script with the given standard input and returns its standard
// output, so tests can compare with python3's own codecs and libraries.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::ingest::testing {

inline std::string RunPython(const std::string& script, const std::string& input) {
  char dir[] = "/tmp/ingest-py-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string base = dir;
  std::ofstream(base + "/script.py") << script;
  std::ofstream(base + "/input", std::ios::binary) << input;
  std::string cmd = "python3 " + base + "/script.py < " + base + "/input";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << "python3 failed: " << script.substr(0, 200);
  }
  std::remove((base + "/script.py").c_str());
  std::remove((base + "/input").c_str());
  rmdir(dir);
  return out;
}

}  // namespace ostrel::ingest::testing
