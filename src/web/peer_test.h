// Test helper: runs a script of a peer (node or python3) with a JSON document on its standard
// input and gives back the JSON it prints, so tables can be judged by software nobody here wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace ostrel::web::testing {

inline const std::string kPeers = OSTREL_SOURCE_DIR "/test/peers";

// `program` is "node" (run in test/peers, so its packages resolve) or "/usr/bin/python3".
inline nlohmann::json RunPeer(const std::string& program, const std::string& extension,
                              const std::string& script, const nlohmann::json& input) {
  char dir[] = "/tmp/web-peer-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string base = dir;
  std::string script_path = kPeers + "/.web-peer-" + std::to_string(getpid()) + "-" +
                            std::to_string(reinterpret_cast<uintptr_t>(&input)) + extension;
  std::ofstream(script_path) << script;
  std::ofstream(base + "/input", std::ios::binary) << input.dump();
  std::string cmd = "cd " + kPeers + " && " + program + " " + script_path + " < " + base + "/input";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << program << " failed";
  }
  std::remove(script_path.c_str());
  std::remove((base + "/input").c_str());
  rmdir(dir);
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace ostrel::web::testing
