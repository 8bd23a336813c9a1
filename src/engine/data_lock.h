// The engine's hold on its data folder: one engine at a time writes a data folder, so a second
// one started on the same folder fails at start instead of sharing the state store.
//   auto lock = LockDataFolder(flags.data);
//   if (!lock) return base::Fail(lock.error());   // "another engine is using the data folder D"
// The lock lasts as long as the DataLock, and ends with the process whatever way it ends.
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::engine {

// The data folder is held by another live engine.
inline constexpr base::ErrorKind kDataInUse{"another engine is using the data folder"};

class DataLock {
 public:
  explicit DataLock(int fd) : fd_(fd) {}
  DataLock(DataLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataLock& operator=(DataLock&&) = delete;
  DataLock(const DataLock&) = delete;
  ~DataLock();

 private:
  int fd_;
};

// An exclusive lock on the file "engine.lock" in `folder` (made 0600 when missing). Fails with
// kDataInUse, the folder named, when another process holds it.
base::Result<DataLock> LockDataFolder(const std::string& folder);

}  // namespace ostrel::engine
