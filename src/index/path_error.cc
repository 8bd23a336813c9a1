/*
 * Turns errno values into errors with a kind callers can test, and reads whole files of bounded
 * size. The read opens the path once and then checks and reads through that descriptor, so a file
 * swapped in later cannot change what is read. Its system call failures go through PathError.
 */
#include "index/path_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace ostrel::index {

base::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string message = std::string(op) + " " + std::string(path) + ": " + reason;
  if (err == ENOENT) return base::Error(kErrNotExist, std::move(message));
  if (err == EACCES || err == EPERM) return base::Error(kErrPermission, std::move(message));
  return base::Error(std::move(message));
}

base::Result<std::string> ReadWholeFile(const std::string& path, size_t limit, Links links) {
  // The system call would stop at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return base::Fail(PathError("open", path, EINVAL));
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(PathError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Error(kErrNotRegular, "read " + path + ": not a regular file"));
  }
  std::string data;
  if (st.st_size > 0) data.reserve(std::min(static_cast<size_t>(st.st_size), limit + 1));
  char buf[1 << 16];
  // Reads up to one byte beyond the limit to tell a full file from a longer one.
  while (data.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  return base::Fail(ingest::kErrTooLong);
}

}  // namespace ostrel::index
