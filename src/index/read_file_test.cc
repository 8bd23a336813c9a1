#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "index/index.h"
#include "index/path_error.h"
#include "index/test_util_test.h"
#include "index/walk.h"

namespace ostrel::index {
namespace {

namespace fs = std::filesystem;
using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

TEST(ReadWholeFileTest, ReadsOnlyARegularFileWithinTheLimit) {
  TempDir dir;
  WriteFile(dir / "eight.txt", "12345678");
  WriteFile(dir / "nine.txt", "123456789");
  WriteFile(dir / "outside.txt", "segreto");
  fs::create_symlink(dir / "outside.txt", dir / "link.txt");
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  // Grown far past the limit: the read stops one byte after it.
  fs::resize_file((WriteFile(dir / "grown.txt", "g"), dir / "grown.txt"),
                  ingest::kMaxFileBytes + 1);

  EXPECT_EQ(*ReadWholeFile(dir / "eight.txt", 8), "12345678");
  EXPECT_TRUE(ReadWholeFile(dir / "nine.txt", 8).error().Is(ingest::kErrTooLong));
  EXPECT_TRUE(ReadWholeFile(dir / "grown.txt").error().Is(ingest::kErrTooLong));
  EXPECT_EQ(*ReadWholeFile(dir / "link.txt", 100, Links::kFollow), "segreto");

  struct Case {
    std::string path;
    Links links;
  } refused[] = {
      {dir / "link.txt", Links::kRefuse}, {dir / "zero.txt", Links::kRefuse},
      {dir / "zero.txt", Links::kFollow}, {dir / "fifo.txt", Links::kRefuse},
      {"/dev/null", Links::kFollow},      {dir / "eight.txt" + std::string(1, '\0') + "x", {}},
  };
  for (const Case& c : refused) {
    auto read = ReadWholeFile(c.path, ingest::kMaxFileBytes, c.links);
    EXPECT_FALSE(read) << c.path;
  }
  EXPECT_TRUE(ReadWholeFile(dir / "fifo.txt").error().Is(kErrNotRegular));
  EXPECT_TRUE(ReadWholeFile(dir / "zero.txt", ingest::kMaxFileBytes, Links::kFollow)
                  .error()
                  .Is(kErrNotRegular));
}

TEST(ReadWholeFileTest, AFileSwappedAfterTheWalkIsNotReadAsWhatTookItsPlace) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  fs::create_directories(dir / "docs");
  WriteFile(dir / "secret.txt", "Parola segreta fuori dalla cartella.\n");
  for (const char* name : {"link.txt", "zero.txt", "fifo.txt", "grown.txt"}) {
    WriteFile(dir / ("docs/" + std::string(name)), "Una nota qualunque.\n");
  }
  auto opened = Index::Open(db, nullptr, nullptr);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<Index> index = *opened;
  auto ctx = base::Context::Background();
  auto source = index->AddSource(ctx, dir / "docs");
  ASSERT_TRUE(source);
  Walk walk = FindFiles(dir / "docs", false);
  ASSERT_EQ(walk.files.size(), 4u);

  // Each file changes between the walk and its reading.
  fs::remove(dir / "docs/link.txt");
  fs::create_symlink(dir / "secret.txt", dir / "docs/link.txt");
  fs::remove(dir / "docs/zero.txt");
  fs::create_symlink("/dev/zero", dir / "docs/zero.txt");
  fs::remove(dir / "docs/fifo.txt");
  ASSERT_EQ(::mkfifo((dir / "docs/fifo.txt").c_str(), 0600), 0);
  fs::resize_file(dir / "docs/grown.txt", ingest::kMaxFileBytes + 1);

  for (const FoundFile& f : walk.files) {
    auto indexed = index->IndexFile(ctx, *source, "", f, "", f.path, "");
    ASSERT_TRUE(indexed) << f.path;
  }
  EXPECT_EQ(Sqlite(db, "SELECT name, error != '', page_count FROM files ORDER BY name;"),
            "fifo.txt|1|0\ngrown.txt|1|0\nlink.txt|1|0\nzero.txt|1|0\n");
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM pages;"), "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT error FROM files WHERE name = 'grown.txt';"),
            std::string(ingest::kErrTooLong.name()) + "\n");
  ASSERT_TRUE(index->Close());
}

}  // namespace
}  // namespace ostrel::index
