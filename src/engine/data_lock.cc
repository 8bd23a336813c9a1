#include "engine/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/listen.h"

namespace ostrel::engine {

DataLock::~DataLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<DataLock> LockDataFolder(const std::string& folder) {
  std::string path = (std::filesystem::path(folder) / "engine.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail("lock " + path + ": " + ErrnoText(errno));
  ::fchmod(fd, 0600);  // one an earlier build left open to others
  // flock, not fcntl locks: those are per process and would not stop a second open in this
  // process from seeing the folder free.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return base::Fail(kDataInUse, std::string(kDataInUse.name()) + " " + folder);
    return base::Fail("lock " + path + ": " + ErrnoText(err));
  }
  return DataLock(fd);
}

}  // namespace ostrel::engine
