/*
 * Checks reading a file whole, indexing files that changed after the walk, and storing one batch
 * twice, all on real files in a temporary folder. The two index tests write the files, open an
 * index, add the folder as a source and walk it, then hand the walk's records to IndexFile or
 * PrepareFile. They check the outcome with SQL on the database file instead of asking the index,
 * so the stored rows themselves are what is compared.
 */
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

// An index at db with the folder as its source, and the folder's walk; no index on failure.
struct Walked {
  // Null when opening or adding the source failed; tests assert on it before they use the other
  // two members.
  std::shared_ptr<Index> index;
  std::string source;
  Walk walk;
};

Walked OpenAndWalk(const std::string& db, const std::string& folder) {
  auto opened = Index::Open(db, nullptr, nullptr);
  // EXPECT and an early return, because a gtest ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(opened) << opened.error().Message();
  if (!opened) return {};
  auto source = (*opened)->AddSource(base::Context::Background(), folder);
  EXPECT_TRUE(source);
  if (!source) return {};
  return Walked{*opened, *source, FindFiles(folder, false)};
}

TEST(ReadWholeFileTest, ReadsOnlyARegularFileWithinTheLimit) {
  TempDir dir;
  // Eight and nine bytes lie on the two sides of the limit of 8 used below: a file of exactly the
  // limit is read, one byte more is refused.
  WriteFile(dir / "eight.txt", "12345678");
  WriteFile(dir / "nine.txt", "123456789");
  WriteFile(dir / "outside.txt", "segreto");
  fs::create_symlink(dir / "outside.txt", dir / "link.txt");
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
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
  // Following zero.txt ends at a device, so the file's type refuses it and not the link. The last
  // path has a NUL inside: cut there as a C string, it would name eight.txt, which exists and
  // could be read.
  for (const Case& c : refused) {
    auto read = ReadWholeFile(c.path, ingest::kMaxFileBytes, c.links);
    EXPECT_FALSE(read) << c.path;
  }
  // The kind of error matters here: /dev/zero never ends, so reading it up to the limit would give
  // kErrTooLong instead.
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
  // The walk has to come before the swaps below, so that its four records still describe ordinary
  // files.
  Walked w = OpenAndWalk(db, dir / "docs");
  ASSERT_TRUE(w.index);
  std::shared_ptr<Index> index = w.index;
  auto ctx = base::Context::Background();
  ASSERT_EQ(w.walk.files.size(), 4u);

  // Each file changes between the walk and its reading.
  fs::remove(dir / "docs/link.txt");
  fs::create_symlink(dir / "secret.txt", dir / "docs/link.txt");
  fs::remove(dir / "docs/zero.txt");
  fs::create_symlink("/dev/zero", dir / "docs/zero.txt");
  fs::remove(dir / "docs/fifo.txt");
  ASSERT_EQ(::mkfifo((dir / "docs/fifo.txt").c_str(), 0600), 0);
  // Unlike the other three, this stays a regular file under the same name; only its size passes
  // the limit, by one byte.
  fs::resize_file(dir / "docs/grown.txt", ingest::kMaxFileBytes + 1);

  // IndexFile is expected to succeed for each file: the failed reading is recorded in the file's
  // row and does not stop the loop.
  for (const FoundFile& f : w.walk.files) {
    auto indexed = index->IndexFile(ctx, w.source, "", f, "", f.path, "");
    ASSERT_TRUE(indexed) << f.path;
  }
  // SQLite gives 1 for a true comparison, so "link.txt|1|0" means a row with an error and no
  // pages.
  EXPECT_EQ(Sqlite(db, "SELECT name, error != '', page_count FROM files ORDER BY name;"),
            "fifo.txt|1|0\ngrown.txt|1|0\nlink.txt|1|0\nzero.txt|1|0\n");
  // No page at all means that no text from secret.txt entered the index through the link.
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM pages;"), "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT error FROM files WHERE name = 'grown.txt';"),
            std::string(ingest::kErrTooLong.name()) + "\n");
  ASSERT_TRUE(index->Close());
}

// A writer may commit a batch of new files and then have to write it again (what followed the
// commit failed, and the scan keeps what it read): the second writing finds the rows stored.
TEST(StoreFilesTest, NewFilesWrittenAgainAfterTheirCommitAreStoredOnce) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  fs::create_directories(dir / "docs");
  WriteFile(dir / "docs/a.txt", "Prima nota sulla fattura di marzo.\n");
  WriteFile(dir / "docs/b.txt", "Seconda nota sul contratto di affitto.\n");
  Walked w = OpenAndWalk(db, dir / "docs");
  ASSERT_TRUE(w.index);
  std::shared_ptr<Index> index = w.index;
  auto ctx = base::Context::Background();
  ASSERT_EQ(w.walk.files.size(), 2u);

  std::vector<Index::Prepared> batch;
  for (const FoundFile& f : w.walk.files) {
    auto file = index->PrepareFile(ctx, w.source, "", f, "", f.path, "docs");
    ASSERT_TRUE(file) << file.error().Message();
    batch.push_back(std::move(*file));
  }
  // The same batch is passed both times, so the first writing must leave the prepared files fit
  // for a second one.
  for (int writing = 0; writing < 2; ++writing) {
    auto s = index->StoreFiles(ctx, batch);
    ASSERT_TRUE(s) << "writing " << writing << ": " << s.error().Message();
  }
  ASSERT_TRUE(index->Close());

  EXPECT_EQ(Sqlite(db, "SELECT name, page_count FROM files ORDER BY name;"), "a.txt|1\nb.txt|1\n");
  // Page numbers start at 0. Each text keeps its own final line break and the query output adds
  // one per row, hence the two at the end.
  EXPECT_EQ(Sqlite(db,
                   "SELECT f.name, p.number, p.text FROM pages p JOIN files f ON "
                   "f.id = p.file_id ORDER BY f.name;"),
            "a.txt|0|Prima nota sulla fattura di marzo.\n\n"
            "b.txt|0|Seconda nota sul contratto di affitto.\n\n");
  // Only a.txt has this word. The full-text rowid must equal the page's id, and a leftover row
  // from the first writing would show up as an extra line.
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'fattura';"),
            Sqlite(db,
                   "SELECT p.id FROM pages p JOIN files f ON f.id = p.file_id "
                   "WHERE f.name = 'a.txt';"));
  // Both files have this word on their single page, so 2 is right; full-text rows doubled by the
  // second writing would give 4.
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'nota';"), "2\n");
  testing::ExpectSound(db);
}

}  // namespace
}  // namespace ostrel::index
