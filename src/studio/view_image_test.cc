// The image of a dataset file as the model gets it, downloaded from a real HTTP server
// (python3's http.server) that stands where the cloud's files are served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "studio/file_tools.h"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn so
// that the server inherits the test's environment.
extern char** environ;

namespace ostrel::studio {
namespace {

namespace fs = std::filesystem;

// Gives a fixed token, so a client can be built without any sign-in.
class NoToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "t"; }
};

// One directory and one server process serve the whole suite. They live in static members because
// SetUpTestSuite runs once, before any test object exists, and the tests only read from them.
class ViewImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/studio-images-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new fs::path(pattern);
    std::string png = "\x89PNG\r\n\x1a\n";
    // The signature counts towards the size: its 8 bytes plus kMaxImageBytes - 8 fillers make
    // exactly the limit, and the next file is one byte longer.
    Write("exact.png", png + std::string(kMaxImageBytes - png.size(), 'x'));
    Write("over.png", png + std::string(kMaxImageBytes + 1 - png.size(), 'x'));
    // Starts with the bytes of a JPEG under a .png name, for the test that the type comes from the
    // content.
    Write("photo.png", "\xff\xd8\xff\xe0 not a png at all");
    fs::create_directory(*dir_ / "folder");

    int out[2];
    // Both ends close on exec, so the server keeps only the copy that dup2 puts on its standard
    // output.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string dir = dir_->string();
    // Port 0 lets the system pick a free port, which the server then prints. With -u that line is
    // not held back in Python's buffer.
    const char* argv[] = {"/usr/bin/python3", "-u",        "-m",          "http.server", "0",
                          "--bind",           "127.0.0.1", "--directory", dir.c_str(),   nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, a server that dies early ends the read loop at once
    // instead of after the poll timeout.
    close(out[1]);
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may come in pieces. The 30 seconds apply to each wait, not to the whole loop.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30'000) > 0) {
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto at = line.find(" port ");
    ASSERT_NE(at, std::string::npos) << line;
    // " port " is 6 characters long, and stoi stops at the space after the digits.
    port_ = std::stoi(line.substr(at + 6));
  }

  static void TearDownTestSuite() {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits for the server to end before its directory is removed.
    waitpid(pid_, &status, 0);
    fs::remove_all(*dir_);
    delete dir_;
  }

  static void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(*dir_ / name, std::ios::binary) << bytes;
  }

  // Another `host` with the same port gives an address of a different origin.
  static std::string Address(const std::string& path, std::string host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // Asks for the image through a fresh client whose API address is the test server, so by default
  // `url` shares its origin. The 640 by 480 size is only stated in the record, as the files hold
  // no real picture.
  ImageRead View(const std::string& url, std::string mime = "image/png") {
    auto client = cloud::New(
        {.api = Address(""), .credentials = std::make_shared<NoToken>(), .desktop_version = "1"});
    EXPECT_TRUE(client.has_value());
    ToolsetRecord toolset{.options = {.cloud = *client}, .seed = base::Uuid::NewRandom()};
    v1::Asset file;
    file.set_mime_type(mime);
    file.set_url(url);
    file.set_width(640);
    file.set_height(480);
    return ViewImage(base::Context::Background(), toolset, file);
  }

  static fs::path* dir_;
  static pid_t pid_;
  static int port_;
};

fs::path* ViewImageTest::dir_ = nullptr;
pid_t ViewImageTest::pid_ = -1;
int ViewImageTest::port_ = 0;

TEST_F(ViewImageTest, ShowsAnImageOfTheLargestSize) {
  ImageRead read = View(Address("/exact.png"));
  ASSERT_TRUE(read.image.has_value());
  EXPECT_EQ(read.image->mime, "image/png");
  EXPECT_EQ(read.image->data.size(), kMaxImageBytes);
  EXPECT_EQ(read.width, 640);
  EXPECT_EQ(read.height, 480);
  EXPECT_EQ(read.note, "The image follows in the next message.");
}

TEST_F(ViewImageTest, TheTypeComesFromTheBytes) {
  ImageRead read = View(Address("/photo.png"));
  ASSERT_TRUE(read.image.has_value());
  // Both the record's type and the file name say PNG here, yet the JPEG signature decides.
  EXPECT_EQ(read.image->mime, "image/jpeg");
}

TEST_F(ViewImageTest, WhatCannotBeReadGivesTheNote) {
  const std::string cases[] = {
      Address("/over.png"),                // one byte more than the largest
      Address("/folder"),                  // answered by a redirect
      Address("/missing.png"),             // 404
      Address("/exact.png", "localhost"),  // another origin
      "",                                  // no address
  };
  for (const auto& url : cases) {
    ImageRead read = View(url);
    EXPECT_FALSE(read.image.has_value()) << url;
    EXPECT_EQ(read.note, "The image could not be read.") << url;
    // The record's 640 is not passed on when the image could not be read.
    EXPECT_EQ(read.width, 0);
  }
}

TEST_F(ViewImageTest, AFileThatIsNoImageIsNotDownloaded) {
  ImageRead read = View(Address("/exact.png"), "application/pdf");
  EXPECT_FALSE(read.image.has_value());
  EXPECT_EQ(read.note, "The file is not an image.");
  // The media type is compared with case, so "Image/png" is turned away although the file itself
  // is readable.
  EXPECT_EQ(View(Address("/exact.png"), "Image/png").note, "The file is not an image.");
}

}  // namespace
}  // namespace ostrel::studio
