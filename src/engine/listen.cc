/*
 * Opens both ends of a Unix stream socket. Listen clears away a socket file that nobody answers
 * on, then binds and listens with owner-only access; DialSocket connects without blocking so that
 * its context can end the wait. Both check the path through Address first and return a
 * close-on-exec descriptor that the caller must close.
 */
#include "engine/listen.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::engine {

// Lowercases the first letter so that the text reads on after a prefix, but only when the second
// character sorts after 'Z': "No such file" becomes "no such file", while "I/O error" stays.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed struct supplies, hence >=
  // here and one byte less in the message.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Fail("socket path " + path + " is empty or longer than " +
                      std::to_string(sizeof(addr.sun_path) - 1) + " bytes");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Whether something accepts connections on the socket at `path`: a socket that answers is
// another engine's, not one left by a crash.
bool Answers(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // A full backlog (EAGAIN) still means a listener is there.
  bool live = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

// Restores the file-creation mask whatever way the scope is left.
class MaskScope {
 public:
  explicit MaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~MaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

}  // namespace

base::Result<int> Listen(const std::string& path) {
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  struct stat st {};
  // lstat does not follow links, so a symbolic link here counts as not a socket and stays.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Fail("remove " + path + ": not a socket, left in place");
    }
    if (Answers(*addr)) return base::Fail(kServing, "another engine is serving on " + path);
    // ENOENT means the file went away since lstat, which is the wanted result.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail("remove " + path + ": " + ErrnoText(errno));
    }
  } else if (errno != ENOENT) {
    return base::Fail("remove " + path + ": " + ErrnoText(errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("listen unix " + path + ": socket: " + ErrnoText(errno));
  {
    // bind creates the socket file under this mask: 0777 without 0177 leaves 0600, owner only. The
    // mask is process-wide, so its scope covers bind alone.
    MaskScope mask(0177);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail("listen unix " + path + ": bind: " + ErrnoText(err));
    }
  }
  // bind has already created the file, so a failure from here on removes it too.
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail("listen unix " + path + ": listen: " + ErrnoText(err));
  }
  return fd;
}

base::Result<int> DialSocket(const base::Context& ctx, const std::string& path) {
  auto addr = Address(path);
  if (!addr) return base::Fail(addr.error());
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail("dial unix " + path + ": socket: " + ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      int err = errno;
      ::close(fd);
      return base::Fail("dial unix " + path + ": connect: " + ErrnoText(err));
    }
    // Wait in slices so that the context's end is noticed.
    for (;;) {
      if (auto e = ctx.Err()) {
        ::close(fd);
        return base::Fail(e->Wrap("dial unix " + path));
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return base::Fail("dial unix " + path + ": poll: " + ErrnoText(err));
      }
      if (n == 0) continue;
      // poll reports a failed connect as ready too; SO_ERROR tells the two apart.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        ::close(fd);
        return base::Fail("dial unix " + path + ": connect: " + ErrnoText(soerr));
      }
      break;
    }
  }
  // Nonblocking mode served the connect only; the caller gets a blocking descriptor.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace ostrel::engine
