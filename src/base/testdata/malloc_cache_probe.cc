// Raises the malloc cache as the engine does (before the libraries' initializers), then prints
// what the restarted process sees, one line each: its pid; its name; the environment its exec
// was given (/proc/self/environ, ';' between entries; glibc may have cut GLIBC_TUNABLES there
// into pieces as it read it); how many of 20 blocks made on this thread and freed on another
// came back to this thread's next 20 allocations of their size (none once the freeing thread's
// cache holds them all); GLIBC_TUNABLES now ("-": not set); the environment now.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/malloc_cache.h"

extern char** environ;

[[gnu::section(".preinit_array"),
  gnu::used]] static const ostrel::base::PreInit raise_malloc_cache =
    ostrel::base::RaiseMallocCache;

int main() {
  std::ifstream f("/proc/self/environ", std::ios::binary);
  std::string at_exec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::replace(at_exec.begin(), at_exec.end(), '\0', ';');
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);

  constexpr int kBlocks = 20;
  std::vector<void*> made(kBlocks), again(kBlocks);
  for (void*& p : made) p = std::malloc(100);
  // The freeing thread lives on until the blocks are made again: at its end its cache goes back.
  std::promise<void> freed, made_again;
  std::thread freer([&] {
    for (void* p : made) std::free(p);
    freed.set_value();
    made_again.get_future().wait();
  });
  freed.get_future().wait();
  for (void*& p : again) p = std::malloc(100);
  made_again.set_value();
  freer.join();
  int came_back = 0;
  for (void* p : again) came_back += std::count(made.begin(), made.end(), p) > 0;
  for (void* p : again) std::free(p);

  const char* now = std::getenv("GLIBC_TUNABLES");
  std::printf("%d\n%s\n%s\n%d\n%s\n", static_cast<int>(::getpid()), name.c_str(), at_exec.c_str(),
              came_back, now ? now : "-");
  for (char** e = environ; *e != nullptr; ++e) std::printf("%s;", *e);
  std::printf("\n");
  return 0;
}
