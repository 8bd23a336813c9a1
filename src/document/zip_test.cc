#include "document/zip.h"

#include <gtest/gtest.h>

#include <random>

#include "index/test_util_test.h"

namespace ostrel::document {
namespace {

using index::testing::Quote;
namespace sh = index::testing;
using index::testing::TempDir;
using index::testing::WriteFile;

// What Python's zipfile reads back: per entry its name, method, date, extra, comment, size and
// whether its bytes match the file of the same index written beside the archive.
constexpr std::string_view kReader = R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i, info in enumerate(z.infolist()):
    want = open(sys.argv[2] + '/' + str(i), 'rb').read()
    print(info.filename, info.compress_type, info.date_time, info.extra, info.comment,
          info.file_size, z.read(info) == want)
print('comment', z.comment)
)";

TEST(ZipTest, PythonReadsEntriesInOrderDeflatedWithZeroDates) {
  std::string noise(300000, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  std::vector<ZipFile> files = {
      {"[Content_Types].xml", "<?xml version=\"1.0\"?>\n<Types/>"},
      {"word/media/image1.png", noise},
      {"empty.txt", ""},
      {"skills/été/SKILL.md", std::string(100000, 'a')},
      {"a.txt", "second a"},
  };
  auto bytes = WriteZip(files);
  ASSERT_TRUE(bytes.has_value());

  TempDir dir;
  WriteFile(dir / "out.zip", *bytes);
  for (size_t i = 0; i < files.size(); ++i) WriteFile(dir / std::to_string(i), files[i].content);
  WriteFile(dir / "read.py", std::string(kReader));
  auto r = sh::Run("python3 " + Quote(dir / "read.py") + " " + Quote(dir / "out.zip") + " " +
                   Quote(dir.path()) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "[Content_Types].xml 8 (1980, 0, 0, 0, 0, 0) b'' b'' 30 True\n"
            "word/media/image1.png 8 (1980, 0, 0, 0, 0, 0) b'' b'' 300000 True\n"
            "empty.txt 8 (1980, 0, 0, 0, 0, 0) b'' b'' 0 True\n"
            "skills/été/SKILL.md 8 (1980, 0, 0, 0, 0, 0) b'' b'' 100000 True\n"
            "a.txt 8 (1980, 0, 0, 0, 0, 0) b'' b'' 8 True\n"
            "comment b''\n");
  // The same entries always give the same bytes.
  EXPECT_EQ(*WriteZip(files), *bytes);
}

TEST(ZipTest, EmptyArchive) {
  auto bytes = WriteZip({});
  ASSERT_TRUE(bytes.has_value());
  // Only the end of the central directory.
  EXPECT_EQ(*bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipTest, RefusesMoreEntriesThanTheFormatCounts) {
  std::vector<ZipFile> files(65536, ZipFile{"x", ""});
  EXPECT_FALSE(WriteZip(files).has_value());
}

}  // namespace
}  // namespace ostrel::document
