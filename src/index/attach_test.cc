/*
 * Tests Attach and ForgetAttachments on a real index in a temporary directory. Files are written
 * to disk and attached, then the database is queried directly through Sqlite to see which rows
 * were really kept. The cases cover the refusals with their exact messages, one row shared by
 * equal content, and the deletion of whatever is not in the list of ids to keep.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "index/index.h"
#include "index/test_util_test.h"

namespace ostrel::index {
namespace {

using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

// Each test gets its own directory and database. The index is opened with null for both optional
// parts, which is why a PDF counts as unsupported here. `db_` is built from `dir_`, so `dir_` has
// to be declared before it.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Index::Open(db_, nullptr, nullptr);
    ASSERT_TRUE(opened) << opened.error().Message();
    index_ = *opened;
  }
  void TearDown() override { ASSERT_TRUE(index_->Close()); }

  TempDir dir_;
  std::string db_ = dir_ / "i.sqlite";
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Index> index_;
};

TEST_F(AttachTest, RefusesWhatCannotBeAttached) {
  std::filesystem::create_directories(dir_ / "folder");
  std::filesystem::create_directory_symlink(dir_ / "folder", dir_ / "link");
  WriteFile(dir_ / "tool.exe", "MZ");
  WriteFile(dir_ / "scan.pdf", "%PDF-1.4");
  WriteFile(dir_ / "empty.txt", "");
  std::string long_text;
  // 5050 short lines come to about 49 KB, far below the size limit, so it is the page limit that
  // refuses this file.
  for (int line = 0; line < 101 * 50; ++line) long_text += "riga " + std::to_string(line) + "\n";
  WriteFile(dir_ / "long.txt", long_text);
  // The comma expression writes the file first and then yields its path to resize_file, which
  // extends it with zero bytes. One file ends exactly at the limit and the other one byte above,
  // to test both sides of the size check.
  std::filesystem::resize_file((WriteFile(dir_ / "max.txt", "m"), dir_ / "max.txt"),
                               kAttachmentMaxBytes);
  std::filesystem::resize_file((WriteFile(dir_ / "over.txt", "o"), dir_ / "over.txt"),
                               kAttachmentMaxBytes + 1);
  struct Case {
    std::string path;
    const char* message;
  } cases[] = {
      {dir_ / "folder", "unsupported format"},
      {dir_ / "link", "unsupported format"},
      {"/dev/null", "unsupported format"},
      {dir_ / "tool.exe", "unsupported format"},
      {dir_ / "scan.pdf", "unsupported format"},  // no converter
      {dir_ / "empty.txt", "the file is empty"},
      {dir_ / "over.txt", "an attachment has at most 32 MB, 100 pages, or 60 minutes of audio"},
      {dir_ / "long.txt", "an attachment has at most 32 MB, 100 pages, or 60 minutes of audio"},
      // Within the size limit: read, and its reading's failure returned.
      {dir_ / "max.txt", "the file cannot be read: binary data"},
  };
  for (const Case& c : cases) {
    auto a = index_->Attach(ctx_, c.path);
    ASSERT_FALSE(a) << c.path;
    EXPECT_EQ(a.error().Message(), c.message) << c.path;
  }
  // Callers tell errors apart with Is and not by their text, so the identity is checked as well as
  // the message.
  EXPECT_TRUE(index_->Attach(ctx_, dir_ / "over.txt").error().Is(kErrAttachmentTooLong));
  EXPECT_TRUE(index_->Attach(ctx_, dir_ / "tool.exe").error().Is(kErrUnsupported));
  EXPECT_FALSE(index_->Attach(ctx_, dir_ / "missing.txt"));
  // Nothing of the long file reached the index.
  EXPECT_EQ(Sqlite(db_, "SELECT name FROM files;"), "max.txt\n");
}

TEST_F(AttachTest, TheSameContentSharesOneRow) {
  WriteFile(dir_ / "a/lettera.txt", "Gentile cliente, la fattura e' allegata.\n");
  WriteFile(dir_ / "b/lettera.txt", "Gentile cliente, la fattura e' allegata.\n");
  // The second file has the same bytes but is 50 hours newer. Were it indexed again, the
  // `modified` column would change and the comparison of rows below would fail.
  std::filesystem::last_write_time(
      dir_ / "b/lettera.txt",
      std::filesystem::last_write_time(dir_ / "a/lettera.txt") + std::chrono::hours(50));
  auto first = index_->Attach(ctx_, dir_ / "a/lettera.txt");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->page_count, 1);
  std::string row = Sqlite(db_,
                           "SELECT id, source_id, path, name, folder, modified FROM files "
                           "WHERE source_id = 'attachments';");
  auto second = index_->Attach(ctx_, dir_ / "b/lettera.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  // Not read again: the row keeps the first file's time.
  EXPECT_EQ(Sqlite(db_,
                   "SELECT id, source_id, path, name, folder, modified FROM files "
                   "WHERE source_id = 'attachments';"),
            row);
  // Sqlite prints the columns separated by |, so this checks the source id and the start of the
  // path that follows it in one search.
  EXPECT_NE(row.find("|attachments|attachment:"), std::string::npos);
  // Page numbers start at 0, so this is the only page of the file.
  auto texts = index_->PageTexts(ctx_, first->id, std::vector<int32_t>{0});
  ASSERT_TRUE(texts);
  EXPECT_NE((*texts)[0].find("Gentile cliente"), std::string::npos);
  // Never listed as a source.
  EXPECT_TRUE(index_->Sources(ctx_)->empty());
}

// Calls with a shrinking list: both ids delete nothing, one id deletes the other row, and an empty
// list deletes the rest.
TEST_F(AttachTest, ForgetKeepsOnlyTheIdsGiven) {
  WriteFile(dir_ / "a.txt", "uno");
  WriteFile(dir_ / "b.txt", "due");
  auto a = index_->Attach(ctx_, dir_ / "a.txt");
  auto b = index_->Attach(ctx_, dir_ / "b.txt");
  ASSERT_TRUE(a && b);
  std::vector<std::string> both = {a->id, b->id};
  ASSERT_TRUE(index_->ForgetAttachments(ctx_, both));
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM files;"), "2\n");
  std::vector<std::string> one = {b->id};
  ASSERT_TRUE(index_->ForgetAttachments(ctx_, one));
  EXPECT_EQ(Sqlite(db_, "SELECT id FROM files;"), b->id + "\n");
  ASSERT_TRUE(index_->ForgetAttachments(ctx_, {}));
  // The two counts are joined as text, so "00" means no files and no pages: the pages went with
  // their files.
  EXPECT_EQ(Sqlite(db_, "SELECT (SELECT count(*) FROM files) || (SELECT count(*) FROM pages);"),
            "00\n");
  // Forgetting deletes from `files` and leaves the row of the built-in source in place.
  EXPECT_EQ(Sqlite(db_, "SELECT count(*) FROM sources WHERE id = 'attachments';"), "1\n");
}

}  // namespace
}  // namespace ostrel::index
