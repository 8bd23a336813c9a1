// The process's resident set as /proc reports it, so that a benchmark can report how much a call
// grew it.
//
//   bench::ResetResidentPeak();
//   int64_t before = bench::StatusBytes("VmRSS:");
//   Call();
//   int64_t growth = bench::StatusBytes("VmHWM:") - before;
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace ostrel::bench {

// A field of /proc/self/status in bytes ("VmRSS:", the resident set; "VmHWM:", its high-water
// mark); 0 when it is missing.
inline int64_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}

// Starts a new high-water mark at the present resident set.
inline void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ostrel::bench
