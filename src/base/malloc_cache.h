// A larger per-thread cache of free blocks in glibc's malloc for a process whose threads free
// what other threads made (a chat turn's blocks are made on its own thread and freed on the
// store's writer, the title's worker or the connection's thread, and back). glibc keeps 7 free
// blocks of a size per thread; past that a free goes to the arena of the thread that made the
// block, under that arena's lock, and with dozens of turns at once those locks and the slower
// paths behind them cost a turn a third more CPU than alone. glibc reads the cache's size only
// from the environment at start, so the process starts itself once more with it set, before any
// library's initializers run (so that they run once), from the program's own pre-init array:
//
//   [[gnu::section(".preinit_array"), gnu::used]] static const base::PreInit raise_malloc_cache =
//       base::RaiseMallocCache;
//
// The restart is an exec of the same program by its path: the pid, name, arguments, descriptors
// and signal mask stay. The restarted process puts the environment back as it found it, so that
// nothing it starts inherits the setting. Whoever starts the process may choose the cache's size
// in GLIBC_TUNABLES themselves; then nothing is restarted (a tool that follows no exec, such as
// a memory checker, wants that: glibc.malloc.tcache_count=7 is glibc's own default).
#pragma once

#include <string_view>

namespace ostrel::base {

// The setting: 64 blocks of a size each thread keeps (glibc's default: 7).
inline constexpr std::string_view kMallocCacheSetting = "glibc.malloc.tcache_count=64";

// A function of a program's pre-init array: glibc calls it with main's arguments and the
// environment.
using PreInit = void (*)(int argc, char** argv, char** envp);

// Restarts the process with the cache raised unless this process is that restart, `envp`
// already sets the cache, the program was started through the dynamic loader, or the restart
// fails (then it runs on as it is). In the restart, puts
// `envp` back as it was. Uses nothing of the C library that needs its initializers: it runs
// before them.
void RaiseMallocCache(int argc, char** argv, char** envp);

}  // namespace ostrel::base
