/*
 * Moves a DataLock out of the scope that took it, then checks that the folder stays refused until
 * the moved-to lock is destroyed.
 */
#include "engine/data_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;

TEST(DataLockTest, OneHolderAtATimeOwnerOnlyFile) {
  fs::path dir = fs::temp_directory_path() / ("data-lock-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // With no mask, the 0600 checked below has to come from LockDataFolder itself.
  mode_t before = ::umask(0);
  std::optional<DataLock> held;
  {
    auto first = LockDataFolder(dir.string());
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    // The move leaves first holding -1, so its end at the brace does not close the descriptor and
    // free the folder.
    held.emplace(std::move(*first));
  }
  ::umask(before);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "engine.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto second = LockDataFolder(dir.string());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kDataInUse));
  EXPECT_EQ(second.error().Message(), "another engine is using the data folder " + dir.string());

  held.reset();
  EXPECT_TRUE(LockDataFolder(dir.string()).has_value());

  // O_CREAT makes the file but no parent folder, so the open itself fails.
  auto missing = LockDataFolder((dir / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(kDataInUse));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::engine
