// The process's resident memory for the benchmarks that report its growth over a run (the
// allocator's own counts are agent_alloc.h's).
//
//   int64_t before = bench::StatusBytes("VmRSS:");
//   bench::ResetResidentPeak();
//   ... the work ...
//   int64_t growth = bench::StatusBytes("VmHWM:") - before;
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace ostrel::bench {

// A field of /proc/self/status given in kB ("VmRSS:", "VmHWM:"), in bytes; 0 when absent.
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
