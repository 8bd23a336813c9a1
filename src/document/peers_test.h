// Helpers for the tests that hand document files to peer programs: a file in the test's
// temporary folder and a command's standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace ostrel::document {

// Writes the bytes to a fresh file of the temporary folder and returns its path.
inline std::string WriteTemp(std::string_view name, std::string_view bytes) {
  static int counter = 0;
  std::string path =
      ::testing::TempDir() + "/" + std::to_string(counter++) + "-" + std::string(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The standard output of a shell command; `status` receives its exit status.
inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace ostrel::document
