/*
 * Drives Listen and DialSocket against real socket files in a temporary directory named after the
 * process id: the mode of a new socket, the process's umask after the call, a path that is already
 * taken, and paths that cannot be bound or dialled. Every successful call hands back a raw
 * descriptor that the test closes itself. Closing a listener leaves its file in place, which the
 * stale-socket test depends on.
 */
#include "engine/listen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("listen-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ListenTest, OwnerOnlyAndMaskRestored) {
  std::string path = (dir_ / "a.sock").string();
  // With a mask of 0 the 0600 found below cannot come from the mask the tests were started with.
  // The second umask call reads the mask Listen left and puts the old one back, before an
  // assertion can end the test early.
  mode_t before = ::umask(0);
  auto fd = Listen(path);
  mode_t after = ::umask(before);
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  EXPECT_EQ(after, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto conn = DialSocket(base::Context::Background(), path);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ::close(*conn);
  ::close(*fd);
}

TEST_F(ListenTest, StaleSocketReplacedOtherFilesRefused) {
  std::string path = (dir_ / "b.sock").string();
  auto first = Listen(path);
  ASSERT_TRUE(first.has_value());
  ::close(*first);  // the file stays, as after a crash
  auto second = Listen(path);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  ::close(*second);

  std::string doc = (dir_ / "notes.txt").string();
  std::ofstream(doc) << "keep me";
  auto refused = Listen(doc);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("remove " + doc + ": not a socket"));
  EXPECT_TRUE(fs::exists(doc));
}

TEST_F(ListenTest, LiveSocketRefusedAndKept) {
  std::string path = (dir_ / "live.sock").string();
  auto first = Listen(path);
  ASSERT_TRUE(first.has_value());
  auto second = Listen(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kServing));
  EXPECT_EQ(second.error().Message(), "another engine is serving on " + path);
  // The first listener still takes connections.
  auto conn = DialSocket(base::Context::Background(), path);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ::close(*conn);
  ::close(*first);
}

TEST_F(ListenTest, Failures) {
  auto missing_dir = Listen((dir_ / "nope" / "c.sock").string());
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_THAT(missing_dir.error().Message(), HasSubstr("bind: no such file or directory"));
  // A Unix socket address holds about a hundred bytes of path (108 on Linux), so 201 characters
  // cannot fit.
  auto too_long = Listen("/" + std::string(200, 'x'));
  EXPECT_FALSE(too_long.has_value());
  auto no_server = DialSocket(base::Context::Background(), (dir_ / "none.sock").string());
  EXPECT_FALSE(no_server.has_value());
}

}  // namespace
}  // namespace ostrel::engine
