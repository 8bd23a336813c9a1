/*
 * Tests how the local copy of an opened file is named and written. OpenedName joins a name, an id
 * and a media type by way of a MediaTypeTable, either the system's or one parsed from a few lines
 * here. WriteOpenedCopy runs on real folders: the fixture makes a temporary directory for each
 * test and removes it afterwards, and the tests check the path, the contents and the mode bits on
 * disk.
 */
#include "engine/studio/opened_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/studio/file_server_test.h"

namespace ostrel::engine::studio {
namespace {

constexpr char kId[] = "00000000-0000-4000-8000-000000000014";

TEST(OpenedNameTest, TheNameEndsInAnExtensionOfItsType) {
  // The wanted name falls back to kId where the given name has no usable last element, as with "/"
  // or "..". The length 9 counts x.sh, the NUL and .png; without it the string would end at the
  // NUL and the case would only test x.sh.
  struct Case {
    std::string name, type, want;
  } cases[] = {
      {"scan", "image/png", "scan.png"},
      {"Photo.PNG", "image/png", "Photo.PNG"},
      {"notes", "text/markdown", "notes.md"},
      {"notes.markdown", "text/markdown", "notes.markdown.md"},  // only ".md" for Markdown
      {"a/b/", "image/png", "b.png"},
      {"", "image/png", std::string(kId) + ".png"},
      {"/", "image/png", std::string(kId) + ".png"},
      {"report.txt", "application/pdf", "report.txt.pdf"},
      {"photo.jpg", "image/jpeg", "photo.jpg"},
      {"photo", "image/jpeg", "photo.jfif"},  // the first in byte order
      {"Scan.PDF", "Application/PDF; charset=binary", "Scan.PDF"},
      {"readme", "text/plain", "readme.brf"},
      {"odd", "image/png; charset", "odd.bin"},  // a type that cannot be parsed is no known type
      // A file that leaves its folder, or a type that would name a program, stays inert.
      {"../../x", "image/png", "x.png"},
      {"..", "image/png", std::string(kId) + ".png"},
      {"run", "application/x-sh", "run.bin"},
      {"app", "application/x-desktop", "app.bin"},
      {"run.sh", "application/x-sh", "run.sh.bin"},
      {std::string("x.sh\0.png", 9), "image/png", "x.sh_.png"},
      {"evil.desktop", "image/png", "evil.desktop.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    EXPECT_EQ(OpenedName(c.name, kId, c.type, MediaTypeTable::System()), c.want);
  }
}

TEST(OpenedNameTest, ATypeTheTableLacksKeepsTheName) {
  // Only image/png is in this table, so application/pdf has no extension to add and scan comes
  // back as given.
  auto table = MediaTypeTable::Parse("image/png png\n");
  EXPECT_EQ(OpenedName("scan", kId, "application/pdf", table), "scan");
  EXPECT_EQ(OpenedName("scan", kId, "image/png", table), "scan.png");
}

TEST(MediaTypeTableTest, ExtensionsInByteOrderWithTheirDots) {
  auto table = MediaTypeTable::Parse(
      "# comment line\n"
      "image/jpeg\t\tjpeg jpg JPE # trailing\n"
      "text/x-empty\n"
      "not-a-type   bad\n");
  // JPE comes out in lower case, and .jpe sorts before .jpeg as its prefix, then .jpg because e is
  // less than g. The word after # is not taken as an extension.
  EXPECT_EQ(table.Extensions("image/jpeg"), (std::vector<std::string>{".jpe", ".jpeg", ".jpg"}));
  EXPECT_EQ(table.Extensions("IMAGE/JPEG; q=1"), table.Extensions("image/jpeg"));
  EXPECT_TRUE(table.Extensions("text/x-empty").empty());
  EXPECT_TRUE(table.Extensions("not-a-type").empty());
  EXPECT_TRUE(table.Extensions("image/").empty());
  EXPECT_EQ(MediaTypeTable::System().Extensions("image/webp"), (std::vector<std::string>{".webp"}));
}

class WriteOpenedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array. Its result
    // points into that array, which ends with SetUp, so temp_ keeps a copy.
    char tmpl[] = "/tmp/opened-XXXXXX";
    temp_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(temp_); }
  static mode_t Mode(const std::string& path) {
    // lstat describes a link itself, not its target, so a link in place of the copy could not pass
    // with its target's mode. The mask drops the file type bits.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string temp_;
};

TEST_F(WriteOpenedCopyTest, FoldersAndFileForTheOwnerOnlyAndRewrittenInPlace) {
  std::string opened = temp_ + "/files";  // does not exist yet
  // The length 12 is ten letters and a space's worth of text, the NUL and the exclamation mark, so
  // a write that stopped at the NUL would show.
  auto path = WriteOpenedCopy(opened, kId, "scan.png", std::string("first copy\0!", 12));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, opened + "/" + kId + "/scan.png");
  EXPECT_EQ(testing::ReadAll(*path), std::string("first copy\0!", 12));
  EXPECT_EQ(Mode(opened), 0700u);
  EXPECT_EQ(Mode(opened + "/" + kId), 0700u);
  EXPECT_EQ(Mode(*path), 0600u);

  // Widening the mode first proves that the second write sets 0600 again, and the shorter text
  // proves that nothing of the first copy is left behind it.
  ASSERT_EQ(chmod(path->c_str(), 0644), 0);
  auto again = WriteOpenedCopy(opened, kId, "scan.png", "2nd");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(testing::ReadAll(*again), "2nd");
  EXPECT_EQ(Mode(*again), 0600u);
}

TEST_F(WriteOpenedCopyTest, ALinkInThePlaceOfTheCopyIsNotFollowed) {
  std::string folder = temp_ + "/files/" + kId;
  std::filesystem::create_directories(folder);
  std::string target = temp_ + "/elsewhere";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, folder + "/scan.png");
  EXPECT_FALSE(WriteOpenedCopy(temp_ + "/files", kId, "scan.png", "overwrite"));
  EXPECT_EQ(testing::ReadAll(target), "keep");
}

TEST_F(WriteOpenedCopyTest, NamesThatLeaveTheFolderAreRefused) {
  // The list is of string_view so that the last name keeps its NUL through the explicit length 3.
  // Each name is tried as the file name and then as the id, since both become one path element.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", ".", "..", "a/b", std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(WriteOpenedCopy(temp_, kId, bad, "x"));
    EXPECT_FALSE(WriteOpenedCopy(temp_, bad, "scan.png", "x"));
  }
}

TEST_F(WriteOpenedCopyTest, AFileWhereTheFolderGoesFails) {
  std::ofstream(temp_ + "/plain") << "not a folder";
  auto written = WriteOpenedCopy(temp_ + "/plain", kId, "scan.png", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Message().find("mkdir"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::engine::studio
