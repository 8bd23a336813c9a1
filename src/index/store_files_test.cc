/*
 * Prepares two text files of a source, hands the same batch to StoreFiles twice, and then reads
 * the closed database with SQL to see that files, pages and full-text rows are there once. The
 * files go through PrepareFile directly, without a scan, so the test decides when each writing
 * happens.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "index/index.h"
#include "index/test_util_test.h"
#include "index/walk.h"

namespace ostrel::index {
namespace {

namespace fs = std::filesystem;
using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

// A writer may commit a batch of new files and then have to write it again (what followed the
// commit failed, and the scan keeps what it read): the second writing finds the rows stored.
TEST(StoreFilesTest, NewFilesWrittenAgainAfterTheirCommitAreStoredOnce) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  fs::create_directories(dir / "docs");
  WriteFile(dir / "docs/a.txt", "Prima nota sulla fattura di marzo.\n");
  WriteFile(dir / "docs/b.txt", "Seconda nota sul contratto di affitto.\n");
  auto opened = Index::Open(db, nullptr, nullptr);
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<Index> index = *opened;
  auto ctx = base::Context::Background();
  auto source = index->AddSource(ctx, dir / "docs");
  ASSERT_TRUE(source);
  Walk walk = FindFiles(dir / "docs", false);
  ASSERT_EQ(walk.files.size(), 2u);

  std::vector<Index::Prepared> batch;
  for (const FoundFile& f : walk.files) {
    auto file = index->PrepareFile(ctx, *source, "", f, "", f.path, "docs");
    ASSERT_TRUE(file) << file.error().Message();
    batch.push_back(std::move(*file));
  }
  // The batch is passed unchanged both times, so the first writing must leave it usable for the
  // second.
  for (int writing = 0; writing < 2; ++writing) {
    auto s = index->StoreFiles(ctx, batch);
    ASSERT_TRUE(s) << "writing " << writing << ": " << s.error().Message();
  }
  // Closed before the queries below open the file on their own.
  ASSERT_TRUE(index->Close());

  EXPECT_EQ(Sqlite(db, "SELECT name, page_count FROM files ORDER BY name;"), "a.txt|1\nb.txt|1\n");
  EXPECT_EQ(Sqlite(db,
                   "SELECT f.name, p.number, p.text FROM pages p JOIN files f ON "
                   "f.id = p.file_id ORDER BY f.name;"),
            "a.txt|0|Prima nota sulla fattura di marzo.\n\n"
            "b.txt|0|Seconda nota sul contratto di affitto.\n\n");
  // Exactly one match, whose rowid is the id of the page in a.txt; a duplicate would add a line to
  // the left side.
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'fattura';"),
            Sqlite(db,
                   "SELECT p.id FROM pages p JOIN files f ON f.id = p.file_id "
                   "WHERE f.name = 'a.txt';"));
  // One match per file; a second set of rows would make it 4.
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'nota';"), "2\n");
  testing::ExpectSound(db);
}

}  // namespace
}  // namespace ostrel::index
