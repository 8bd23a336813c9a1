/*
 * Compares the content types this library finds with the answers of two outside programs, a script
 * run by Node and file(1). Samples are made by command-line tools or written by hand into a
 * temporary directory, then cut to many lengths, so that short input is compared as well. Every
 * sample goes to the script, while file(1) gets just the images long enough for it. Answers are
 * matched to files by position, so each program must print one line per path, in argument order.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sniff/sniff.h"

namespace ostrel::sniff {
namespace {

namespace fs = std::filesystem;

// Returns standard output alone. A command that exits non-zero marks the test as failed but
// doesn't stop it, since a fatal assertion can't be used in a function that returns a value.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A final newline adds no empty last element, so the number of lines can be compared with the
// number of files.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Both peers call the icon type by its registered name.
std::string PeerName(std::string type) {
  return type == "image/x-icon" ? "image/vnd.microsoft.icon" : type;
}

class SniffPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sniff-peer-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why pattern is a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes the samples in dir_; the image ones are listed in images_.
  void MakeSamples() {
    std::string d = dir_.string();
    for (std::string ext : {"png", "jpg", "gif", "webp", "bmp", "ico"}) {
      Shell("convert -size 40x30 gradient:red-blue " + ext + ":" + d + "/image." + ext);
      images_.push_back(dir_ / ("image." + ext));
    }
    Shell("convert -size 8x8 xc:white gif87:" + d + "/image87.gif");
    images_.push_back(dir_ / "image87.gif");
    for (std::string ext : {"wav", "aiff", "ogg", "mp3", "webm", "mp4"}) {
      // The only source is a sine tone, so even the webm and mp4 samples hold sound without a
      // picture.
      Shell("ffmpeg -v error -y -f lavfi -i sine=d=0.1 " + d + "/media." + ext);
    }
    Shell("ffmpeg -v error -y -f lavfi -i testsrc=d=0.1:s=32x32 " + d + "/media.avi");
    Shell("echo words | gzip > " + d + "/archive.gz");
    Shell("/usr/bin/python3 -c \"import zipfile; zipfile.ZipFile('" + d +
          "/archive.zip','w').writestr('a.txt','a')\"");
    // The leading newline, spaces and capital letters check that a tag is found past white space
    // and in either case.
    std::ofstream(dir_ / "page.html") << "\n  <HTML><body>a</body></HTML>";
    std::ofstream(dir_ / "data.xml") << "<?xml version=\"1.0\"?><a/>";
    std::ofstream(dir_ / "doc.pdf") << "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::ofstream(dir_ / "text.txt") << "plain words\n";
  }

  // Each sample whole and cut short; files of 100 bytes and more are listed in long_images.
  std::vector<fs::path> WithPrefixes(std::vector<fs::path>* long_images) {
    std::vector<fs::path> all;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string content = Read(entry.path());
      EXPECT_FALSE(content.empty()) << entry.path();
      bool image = std::find(images_.begin(), images_.end(), entry.path()) != images_.end();
      all.push_back(entry.path());
      if (image) long_images->push_back(entry.path());
      for (size_t n : {1, 2, 3, 4, 5, 7, 8, 11, 12, 13, 16, 100, 511, 512, 513}) {
        // A cut as long as the file would only repeat it. The 12 bytes of text.txt, for example,
        // give cuts of 1, 2, 3, 4, 5, 7, 8 and 11 bytes and nothing from 12 up.
        if (n >= content.size()) continue;
        fs::path cut = entry.path();
        cut += ".cut" + std::to_string(n);
        std::ofstream(cut, std::ios::binary) << content.substr(0, n);
        all.push_back(cut);
        if (image && n >= 100) long_images->push_back(cut);
      }
    }
    return all;
  }

  fs::path dir_;
  std::vector<fs::path> images_;
};

TEST_F(SniffPeer, AgreesWithBothPeers) {
  MakeSamples();
  std::vector<fs::path> long_images;
  std::vector<fs::path> files = WithPrefixes(&long_images);
  // Keeps the comparison from passing on a handful of files if the samples or their cuts weren't
  // made.
  ASSERT_GT(files.size(), 100u);

  std::string args;
  for (const auto& f : files) args += " '" + f.string() + "'";
  auto detect = Lines(Shell(std::string(NODE_EXECUTABLE) + " " + DETECT_SCRIPT + args));
  ASSERT_EQ(detect.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(PeerName(ContentType(Read(files[i]))), detect[i]) << files[i];
  }

  // file(1) knows these images from their first hundred bytes.
  std::string image_args;
  for (const auto& f : long_images) image_args += " '" + f.string() + "'";
  auto file = Lines(Shell("file --mime-type -b" + image_args));
  ASSERT_EQ(file.size(), long_images.size());
  for (size_t i = 0; i < long_images.size(); ++i) {
    std::string content = Read(long_images[i]);
    EXPECT_EQ(PeerName(std::string(ImageType(content))), file[i]) << long_images[i];
    EXPECT_EQ(PeerName(ContentType(content)), file[i]) << long_images[i];
  }
}

}  // namespace
}  // namespace ostrel::sniff
