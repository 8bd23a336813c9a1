/*
 * Drives an Index on a real SQLite file through its source calls and checks what they return and,
 * in places, what the database then holds. The fixture gives each test a new index and two empty
 * folders. Where a test needs files or pages without a scan, it inserts the rows by SQL behind the
 * index's back. The per-source counts don't follow such inserts, so the test that checks them
 * reopens the index first. The last test needs no index: it maps error texts to wait reasons.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "index/index.h"
#include "index/path_error.h"
#include "index/test_util_test.h"

namespace ostrel::index {
namespace {

using testing::TempDir;

class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two null arguments leave the index without an embedder and a describer; the zero counts
    // in CountsFilesByTheirFailures depend on that.
    auto opened = Index::Open(dir_ / "i.sqlite", nullptr, nullptr);
    ASSERT_TRUE(opened) << opened.error().Message();
    index_ = *opened;
    std::filesystem::create_directories(dir_ / "docs");
    std::filesystem::create_directories(dir_ / "more");
  }
  void TearDown() override { ASSERT_TRUE(index_->Close()); }

  // A failed assertion here returns from Exec alone: the test is marked as failed, but its next
  // statement still runs.
  void Exec(const std::string& sql) {
    auto s = index_->database().Exec(ctx_, sql);
    ASSERT_TRUE(s) << s.error().Message();
  }
  // Rows written behind the index are counted again when it opens them as a file of the version
  // before the kept counts.
  void OpenAgainCounted() {
    Exec("PRAGMA user_version = 5");
    // The old index is closed before the file is opened again, and index_ is replaced only after a
    // good open, so TearDown closes the new one.
    ASSERT_TRUE(index_->Close());
    auto opened = Index::Open(dir_ / "i.sqlite", nullptr, nullptr);
    ASSERT_TRUE(opened) << opened.error().Message();
    index_ = *opened;
  }
  // Returns the new source's id. It uses EXPECT because ASSERT macros need a function that returns
  // void; a failed add therefore yields an empty id.
  std::string Added(const std::string& folder) {
    auto id = index_->AddSource(ctx_, dir_ / folder);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }

  base::Context ctx_ = base::Context::Background();
  TempDir dir_;
  // Declared after dir_, so it is destroyed before the folder that holds its database.
  std::shared_ptr<Index> index_;
};

TEST_F(SourcesTest, NewIndexListsNoSource) {
  auto sources = index_->Sources(ctx_);
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->empty());
  EXPECT_TRUE(index_->RemoveSource(ctx_, "attachments").error().Is(kErrNotFound));
  // A new database has one row in sources that Sources() does not list, and the refused removal
  // has left it there.
  EXPECT_EQ(testing::Sqlite(dir_ / "i.sqlite", "SELECT count(*) FROM sources;"), "1\n");
}

TEST_F(SourcesTest, AddAcceptAndRemove) {
  // The detour and the trailing slash must not reach the stored path: it is compared with the
  // plain folder below, and the later add of the same folder collides only if both have one form.
  std::string id = Added("docs/../docs/");
  auto sources = index_->Sources(ctx_);
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].id, id);
  EXPECT_EQ((*sources)[0].path, dir_ / "docs");
  EXPECT_TRUE((*sources)[0].estimated);
  EXPECT_EQ((*sources)[0].scanned_at, std::chrono::system_clock::time_point());
  // An estimated source is not scanned.
  EXPECT_TRUE(index_->SourcePath(ctx_, id).error().Is(kErrNotFound));
  ASSERT_TRUE(index_->AcceptSource(ctx_, id));
  // Accepting an accepted source succeeds again, unlike a second removal, which gives
  // kErrNotFound.
  ASSERT_TRUE(index_->AcceptSource(ctx_, id));
  EXPECT_EQ(index_->SourcePath(ctx_, id).value_or(""), dir_ / "docs");
  EXPECT_TRUE(index_->AcceptSource(ctx_, "nope").error().Is(kErrNotFound));

  // The same folder twice breaks the unique path.
  auto again = index_->AddSource(ctx_, dir_ / "docs");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(db::kUniqueViolation));

  std::string other = Added("more");
  sources = index_->Sources(ctx_);
  // Two and not three: the refused add of the same folder left no row.
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[1].id, other);

  // The order of the three inserts matters: the page names the file, and last_insert_rowid() is
  // then the page's row, so the full-text row gets the same rowid as its page.
  Exec("INSERT INTO files (id, source_id, path, name, size, modified) VALUES ('f1', '" + id +
       "', '/x/a.txt', 'a.txt', 1, 1); INSERT INTO pages (file_id, number, text, text_hash) "
       "VALUES ('f1', 0, 'hello', 'h'); INSERT INTO pages_fts (rowid, text, stems) "
       "VALUES (last_insert_rowid(), 'hello', '');");
  ASSERT_TRUE(index_->RemoveSource(ctx_, id));
  EXPECT_TRUE(index_->RemoveSource(ctx_, id).error().Is(kErrNotFound));
  // Removing the source takes its files and their pages along.
  EXPECT_TRUE(index_->GetFile(ctx_, "f1").error().Is(kErrNotFound));
  EXPECT_EQ(testing::Sqlite(dir_ / "i.sqlite", "SELECT count(*) FROM pages;"), "0\n");
}

// A path that is there but is a file and a path that is missing fail with different errors, so a
// caller can tell them apart.
TEST_F(SourcesTest, AddSourceRefusesWhatIsNoFolder) {
  testing::WriteFile(dir_ / "file.txt", "x");
  auto file = index_->AddSource(ctx_, dir_ / "file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "a source must be a folder");
  auto missing = index_->AddSource(ctx_, dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
  // A link to a folder is followed.
  std::filesystem::create_directory_symlink(dir_ / "docs", dir_ / "link");
  // The folder docs itself was not added in this test, so the link can't break the unique path,
  // whichever of the two paths is stored.
  EXPECT_TRUE(index_->AddSource(ctx_, dir_ / "link"));
}

TEST_F(SourcesTest, CountsFilesByTheirFailures) {
  std::string id = Added("docs");
  // Every kind of failure text, one with two tags, and a readable file with two pages, one
  // with vectors.
  Exec(
      "INSERT INTO files (id, source_id, path, name, size, modified, page_count, "
      "pages_without_text, error) VALUES "
      "('a', '" +
      id +
      "', '/d/a', 'a', 1, 1, 2, 0, ''),"
      "('b', '" +
      id +
      "', '/d/b', 'b', 1, 1, 4, 4, 'cloud: index_capacity reached'),"
      "('c', '" +
      id +
      "', '/d/c', 'c', 1, 1, 0, 0, 'storage_limit'),"
      "('d', '" +
      id +
      "', '/d/d', 'd', 1, 1, 0, 0, 'no_connection: down'),"
      "('e', '" +
      id +
      "', '/d/e', 'e', 1, 1, 0, 0, 'unsupported format'),"
      "('f', '" +
      id +
      "', '/d/f', 'f', 1, 1, 0, 0, 'index_capacity and storage_limit');"
      "INSERT INTO pages (id, file_id, number, text, text_hash) VALUES "
      "(1, 'a', 0, 'one', 'h1'), (2, 'a', 1, 'two', 'h2');"
      "INSERT INTO chunks (page_id, number, embedding) VALUES (1, 0, x'00');");
  // Without this the inserted rows would be missing from the counts read below.
  OpenAgainCounted();
  auto sources = index_->Sources(ctx_);
  ASSERT_TRUE(sources) << sources.error().Message();
  const Source& s = (*sources)[0];
  EXPECT_EQ(s.files, 6);
  // Summed from page_count, 2 of file a and 4 of file b; the pages table holds only two rows.
  EXPECT_EQ(s.pages, 6);
  EXPECT_EQ(s.pages_without_text, 4);
  // Only e fails, as its text has no known tag. Capacity counts b and f, storage c and f,
  // connection d. File f counts in two of them, so the four numbers add up to 6 although a has no
  // error.
  EXPECT_EQ(s.failed_files, 1);
  EXPECT_EQ(s.files_past_capacity, 2);
  EXPECT_EQ(s.files_without_storage, 2);
  EXPECT_EQ(s.files_without_connection, 1);
  // No embedder, no describer: nothing is reported as waiting for them.
  EXPECT_EQ(s.pages_without_vectors, 0);
  // Page 2 has no chunk and no file has a card, yet both counts stay zero.
  EXPECT_EQ(s.files_without_card, 0);
  EXPECT_FALSE(s.scanning);
  EXPECT_FALSE(s.unavailable);

  auto files = index_->SourceFiles(ctx_, id);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 6u);
  // A file has a single wait reason: f, counted under two tags above, waits only for index_pages.
  // A file that waits is not failed, and the reverse.
  struct Want {
    const char* id;
    bool failed;
    const char* waits;
  } want[] = {{"a", false, ""},        {"b", false, "index_pages"},
              {"c", false, "storage"}, {"d", false, "connection"},
              {"e", true, ""},         {"f", false, "index_pages"}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*files)[i].id, want[i].id);
    EXPECT_EQ((*files)[i].failed, want[i].failed) << want[i].id;
    EXPECT_EQ((*files)[i].waits_for, want[i].waits) << want[i].id;
  }
  // An unknown source gives an empty list, where other calls give kErrNotFound.
  EXPECT_TRUE(index_->SourceFiles(ctx_, "unknown")->empty());
}

TEST_F(SourcesTest, SourceFilesTakeTheirCards) {
  std::string id = Added("docs");
  // File b is inserted first but expected second, so the result can't simply follow the order of
  // insertion.
  Exec(
      "INSERT INTO files (id, source_id, path, name, size, modified) VALUES "
      "('b', '" +
      id +
      "', '/d/b.txt', 'b.txt', 3, 1700000000000),"
      "('a', '" +
      id +
      "', '/d/a.txt', 'a.txt', 1, 5);"
      "INSERT INTO documents (file_id, card, type, date) VALUES ('b', "
      "'{\"type\":\"invoice\",\"title\":\"Fattura 12\",\"date\":\"2024-03-01\"}', 'invoice', 1);");
  auto files = index_->SourceFiles(ctx_, id);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "/d/a.txt");
  // A file without a documents row is still listed, with empty card fields.
  EXPECT_EQ((*files)[0].title, "");
  EXPECT_EQ((*files)[1].type, "invoice");
  EXPECT_EQ((*files)[1].title, "Fattura 12");
  // The date is the text in the card's JSON; the date column of the row holds 1.
  EXPECT_EQ((*files)[1].date, "2024-03-01");
  EXPECT_EQ((*files)[1].size, 3);
  // The modified column counts milliseconds since the epoch.
  EXPECT_EQ((*files)[1].modified,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000)));
}

TEST_F(SourcesTest, PageTextsInTheOrderAsked) {
  std::string id = Added("docs");
  Exec(
      "INSERT INTO files (id, source_id, path, name, size, modified, page_count) VALUES "
      "('f', '" +
      id +
      "', '/d/f', 'f', 1, 1, 3);"
      "INSERT INTO pages (file_id, number, text, text_hash) VALUES "
      "('f', 0, 'zero', 'h0'), ('f', 2, 'two', 'h2');");
  // Page 2 is asked for twice and returned twice. Page 1 has no row but lies below the page_count
  // of 3, so its text is empty and no error.
  std::vector<int32_t> asked = {2, 0, 2, 1};
  auto texts = index_->PageTexts(ctx_, "f", asked);
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(*texts, (std::vector<std::string>{"two", "zero", "two", ""}));
  // 3 is the first number past the last page. One bad number fails the whole call, even beside the
  // valid page 0.
  for (int32_t bad : {3, -1}) {
    std::vector<int32_t> one = {0, bad};
    EXPECT_TRUE(index_->PageTexts(ctx_, "f", one).error().Is(kErrNotFound)) << bad;
  }
  std::vector<int32_t> first = {0};
  EXPECT_TRUE(index_->PageTexts(ctx_, "nope", first).error().Is(kErrNotFound));
  auto file = index_->GetFile(ctx_, "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, "/d/f");
  EXPECT_EQ(file->page_count, 3);
}

// The order is the function's own, not that of the text: in the second case no_connection comes
// first, yet index_capacity decides. A text without a known tag gives the caller's default.
TEST(WaitReasonOfTest, FirstTagInItsOrder) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {{"", "dflt"},
               {"no_connection then index_capacity", "index_pages"},
               {"storage_limit; no_connection", "storage"},
               {"x no_connection", "connection"},
               {"insufficient_credits", "dflt"}};
  for (const Case& c : cases) EXPECT_EQ(WaitReasonOf(c.text, "dflt"), c.reason) << c.text;
}

}  // namespace
}  // namespace ostrel::index
