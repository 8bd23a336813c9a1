// The engine API's socket.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::engine {

// A live socket at the path: another engine serves there.
inline constexpr base::ErrorKind kServing{"another engine is serving"};

// A listening Unix-domain socket at `path`, readable and writable by its owner only. A stale
// socket left by an earlier run is removed first; a socket that still answers is refused
// (kServing) and so is any other kind of file at the path, which is left alone, so a mistyped
// path never deletes a document.
base::Result<int> Listen(const std::string& path);

// A connection to the Unix socket at `path`; the context bounds the attempt.
base::Result<int> DialSocket(const base::Context& ctx, const std::string& path);

// The text of an errno value the way the platform's error strings read ("permission denied").
std::string ErrnoText(int err);

}  // namespace ostrel::engine
