#include "index/path_error.h"

#include <fcntl.h>
#include <unistd.h>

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

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", path, errno));
  std::string data;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace ostrel::index
