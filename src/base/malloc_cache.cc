#include "base/malloc_cache.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ostrel::base {

namespace {

constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
constexpr std::string_view kCacheTunable = "glibc.malloc.tcache_count";
// Set for the restarted process only, to the GLIBC_TUNABLES entry it had ("-": none).
constexpr std::string_view kRestarted = "OSTREL_MALLOC_CACHE_RESTARTED=";

// Nothing here allocates: before the C library's initializers even malloc is best left alone.
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxEntry = 16384;
char tunables_entry[kMaxEntry];
char restarted_entry[kMaxEntry];
char* new_envp[kMaxEntries];
char path[4096];

// Whether `tunables` (name=value pairs separated by ':') sets `name`.
bool Sets(std::string_view tunables, std::string_view name) {
  while (!tunables.empty()) {
    size_t colon = tunables.find(':');
    std::string_view pair = tunables.substr(0, colon);
    if (pair.substr(0, pair.find('=')) == name) return true;
    if (colon == std::string_view::npos) break;
    tunables.remove_prefix(colon + 1);
  }
  return false;
}

// Appends `s` to `out` at `*used`; false when it does not fit (with the final NUL).
bool Append(char* out, size_t* used, std::string_view s) {
  if (*used + s.size() >= kMaxEntry) return false;
  std::memcpy(out + *used, s.data(), s.size());
  *used += s.size();
  out[*used] = '\0';
  return true;
}

// Drops entry `i` of the null-ended `envp`.
void Drop(char** envp, size_t i) {
  for (; envp[i] != nullptr; ++i) envp[i] = envp[i + 1];
}

// In the restarted process: GLIBC_TUNABLES back as `saved` says it was, without the marker.
void PutBack(char** envp, size_t marker, std::string_view saved) {
  Drop(envp, marker);
  bool put = saved == "-";
  for (size_t i = 0; envp[i] != nullptr;) {
    if (!std::string_view(envp[i]).starts_with(kTunables)) {
      ++i;
    } else if (!put) {
      envp[i++] = const_cast<char*>(saved.data());  // a tail of the marker's entry: lives on
      put = true;
    } else {
      Drop(envp, i);
    }
  }
}

}  // namespace

void RaiseMallocCache(int argc, char** argv, char** envp) {
#ifdef __GLIBC__
  if (argc < 1 || argv == nullptr || envp == nullptr) return;
  const char* current = nullptr;  // the first GLIBC_TUNABLES entry, the one glibc reads
  size_t count = 0;
  for (; envp[count] != nullptr; ++count) {
    std::string_view entry(envp[count]);
    if (entry.starts_with(kRestarted)) {
      return PutBack(envp, count, entry.substr(kRestarted.size()));
    }
    if (current == nullptr && entry.starts_with(kTunables)) current = envp[count];
  }
  std::string_view value = current ? std::string_view(current).substr(kTunables.size()) : "";
  if (Sets(value, kCacheTunable) || count + 3 > kMaxEntries) return;

  size_t used = 0;
  const bool built = Append(tunables_entry, &used, kTunables) &&
                     (value.empty() || (Append(tunables_entry, &used, value) &&
                                        Append(tunables_entry, &used, ":"))) &&
                     Append(tunables_entry, &used, kMallocCacheSetting);
  if (!built) return;
  used = 0;
  if (!Append(restarted_entry, &used, kRestarted) ||
      !Append(restarted_entry, &used, current ? std::string_view(current) : "-")) {
    return;
  }
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!std::string_view(envp[i]).starts_with(kTunables)) new_envp[n++] = envp[i];
  }
  new_envp[n++] = tunables_entry;
  new_envp[n++] = restarted_entry;
  new_envp[n] = nullptr;

  // Started through the dynamic loader as a program, no interpreter was loaded (AT_BASE is 0) and
  // /proc/self/exe is the loader, which would take the first argument for the program.
  if (::getauxval(AT_BASE) == 0) return;
  // By its own path, not /proc/self/exe: the process's name comes from the path it runs.
  ssize_t len = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof path - 1) return;
  path[len] = '\0';
  ::execve(path, argv, new_envp);  // returns only when it failed: on as it is
#else
  (void)argc;
  (void)argv;
  (void)envp;
#endif
}

}  // namespace ostrel::base
