#include "base/malloc_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace ostrel::base {
namespace {

const std::string kSetting(kMallocCacheSetting);

// What the probe printed (see testdata/malloc_cache_probe.cc).
struct Probe {
  pid_t spawned = 0;
  pid_t pid = 0;
  std::string name;
  std::string at_exec;  // the environment its exec was given, ';' between entries
  int came_back = -1;   // of 20 blocks freed on another thread, how many came back
  std::string now;      // GLIBC_TUNABLES now
  std::string environment;
};

// Whether glibc's own allocator serves the probe (a sanitizer brings its own, with no cache).
constexpr bool kGlibcMalloc =
#ifdef __SANITIZE_ADDRESS__
    false;
#else
    true;
#endif

// Runs the probe with `env` and the sanitizers' options of this build.
Probe RunProbe(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  const std::string binary = OSTREL_BINARY_DIR "/src/base/base_malloc_cache_probe";
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Probe p;
  EXPECT_EQ(posix_spawn(&p.spawned, binary.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(p.spawned, &status, 0), p.spawned);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::istringstream lines(text);
  std::string pid, came_back;
  std::getline(lines, pid);
  p.pid = static_cast<pid_t>(std::stol(pid.empty() ? "0" : pid));
  std::getline(lines, p.name);
  std::getline(lines, p.at_exec);
  std::getline(lines, came_back);
  p.came_back = std::stoi(came_back.empty() ? "-1" : came_back);
  std::getline(lines, p.now);
  std::getline(lines, p.environment);
  return p;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(MallocCacheTest, RestartsTheSameProcessWithTheCacheAndPutsTheEnvironmentBack) {
  Probe p = RunProbe({"PROBE_MARK=kept"});
  EXPECT_EQ(p.pid, p.spawned);           // an exec, not a child
  EXPECT_EQ(p.name, "base_malloc_cac");  // the kernel keeps 15 bytes of it
  EXPECT_TRUE(Has(p.at_exec, "OSTREL_MALLOC_CACHE_RESTARTED=")) << p.at_exec;
  EXPECT_TRUE(Has(p.at_exec, "GLIBC_TUNABLES=" + kSetting + ";")) << p.at_exec;
  if (kGlibcMalloc) {
    EXPECT_EQ(p.came_back, 0);
  }
  EXPECT_EQ(p.now, "-");
  EXPECT_TRUE(Has(p.environment, "PROBE_MARK=kept;")) << p.environment;
  EXPECT_FALSE(Has(p.environment, "GLIBC_TUNABLES")) << p.environment;
  EXPECT_FALSE(Has(p.environment, "OSTREL_")) << p.environment;
}

TEST(MallocCacheTest, KeepsTheCallersTunablesBesideTheCache) {
  const std::string cases[] = {
      "", "glibc.malloc.arena_max=8", "glibc.malloc.check=0:glibc.malloc.arena_max=8",
      "glibc.malloc.tcache_count_x=1",  // only begins like the cache's name: another tunable
  };
  for (const std::string& tunables : cases) {
    SCOPED_TRACE(tunables);
    Probe p = RunProbe({"GLIBC_TUNABLES=" + tunables, "PROBE_MARK=kept"});
    EXPECT_EQ(p.pid, p.spawned);
    // glibc ends each value where it read it, so the pieces show apart.
    EXPECT_TRUE(Has(p.at_exec, "GLIBC_TUNABLES=" + tunables)) << p.at_exec;
    EXPECT_TRUE(Has(p.at_exec, kSetting)) << p.at_exec;
    if (kGlibcMalloc) {
      EXPECT_EQ(p.came_back, 0);
    }
    EXPECT_EQ(p.now, tunables);
    EXPECT_TRUE(Has(p.environment, "GLIBC_TUNABLES=" + tunables + ";")) << p.environment;
    EXPECT_TRUE(Has(p.environment, "PROBE_MARK=kept;")) << p.environment;
    EXPECT_FALSE(Has(p.environment, "OSTREL_")) << p.environment;
  }
}

TEST(MallocCacheTest, LeavesACacheTheCallerChose) {
  const std::string cases[] = {
      "glibc.malloc.tcache_count=3",
      "glibc.malloc.arena_max=8:glibc.malloc.tcache_count=3",
  };
  for (const std::string& tunables : cases) {
    SCOPED_TRACE(tunables);
    Probe p = RunProbe({"GLIBC_TUNABLES=" + tunables});
    EXPECT_FALSE(Has(p.at_exec, "OSTREL_")) << p.at_exec;  // not restarted
    EXPECT_FALSE(Has(p.at_exec, kSetting)) << p.at_exec;
    // Blocks past the freeing thread's 3 went back to the arena they came from.
    if (kGlibcMalloc) {
      EXPECT_GT(p.came_back, 0);
    }
    EXPECT_EQ(p.now, tunables);
  }
}

}  // namespace
}  // namespace ostrel::base
