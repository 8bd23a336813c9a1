/*
 * Runs the settings functions on a real database file in a fresh temporary folder and compares two
 * views of the table: the rows read by direct SQL, and the values LoadSetting returns, which may
 * come from the copy in memory. The fixture opens the store but leaves making the table to each
 * test, since one of them needs it to be absent at first. SQL triggers make chosen writes fail
 * inside the database, so a copy that changed without a commit would differ from the file.
 */
#include "engine/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/store.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;

using Rows = std::map<std::string, std::string>;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // Set only once the folder exists: GoogleTest runs TearDown even after a fatal failure in
    // SetUp, and dir_ names the path it removes.
    dir_ = dir;
    Reopen();
  }
  void TearDown() override {
    // Closed before its folder is removed; store_ is still null when SetUp failed before opening
    // it.
    if (store_) (void)store_->Close();
    fs::remove_all(dir_);
  }
  // Opens the same path again, so the new store starts with nothing but what the file holds.
  void Reopen() {
    if (store_) {
      ASSERT_TRUE(store_->Close());
    }
    auto opened = OpenStore((dir_ / "state.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().Message();
    store_ = *opened;
  }
  // The table's rows as the file holds them.
  Rows FileRows() {
    // Queries the file through the database instead of LoadSetting, so a wrong copy in memory
    // cannot hide behind itself.
    auto rows = store_->db().Read(ctx_, [](db::Conn& c) -> base::Result<Rows> {
      auto q = c.Query("SELECT key, value FROM settings");
      if (!q) return base::Fail(q.error());
      Rows out;
      auto s = q->Each([&](db::Statement& r) { out[r.Text(0)] = r.Text(1); });
      if (!s) return base::Fail(s.error());
      return out;
    });
    EXPECT_TRUE(rows) << rows.error().Message();
    // After a failed read the test goes on with an empty map instead of reading a value that is
    // not there.
    return rows.value_or(Rows{});
  }
  // Every key of the table reads as `want` says, and no other does.
  void ExpectReads(const Rows& want, const std::string& step) {
    // These are the keys the tests write. A step that uses a new key needs it added here, or its
    // reads go unchecked.
    for (const std::string key : {"organization", "user", "computer_id", "kept"}) {
      auto got = LoadSetting(ctx_, *store_, key);
      if (auto it = want.find(key); it != want.end()) {
        ASSERT_TRUE(got) << step << ": " << key << ": " << got.error().Message();
        EXPECT_EQ(*got, it->second) << step << ": " << key;
      } else {
        // The streamed text is evaluated only when the assertion fails, which is when `got` does
        // hold a value to print.
        ASSERT_FALSE(got) << step << ": " << key << " read " << *got;
        EXPECT_TRUE(got.error().Is(kNoRows)) << step << ": " << got.error().Message();
      }
    }
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(SettingsTest, ReadsSeeEveryCommittedWriteAndNoFailedOne) {
  // The triggers below name the table, so it has to exist first.
  ASSERT_TRUE(MakeSettingsTable(ctx_, *store_));
  // The file refuses the value "refused" and deleting "kept": real failed writes.
  ASSERT_TRUE(store_->db().Exec(ctx_, R"sql(
CREATE TRIGGER refuse_insert BEFORE INSERT ON settings WHEN NEW.value = 'refused'
  BEGIN SELECT RAISE(ABORT, 'refused'); END;
CREATE TRIGGER refuse_update BEFORE UPDATE ON settings WHEN NEW.value = 'refused'
  BEGIN SELECT RAISE(ABORT, 'refused'); END;
CREATE TRIGGER refuse_delete BEFORE DELETE ON settings WHEN OLD.key = 'kept'
  BEGIN SELECT RAISE(ABORT, 'refused'); END;
)sql"));
  enum Op { kSave, kDelete };
  // For a step that fails, `rows` repeats the rows of the step before it. `value` is not used by a
  // delete.
  struct Step {
    std::string name;
    Op op;
    std::string key, value;
    bool fails;
    Rows rows;  // the table after the step
  };
  // In "failed replace" the file keeps "org-b"; a copy changed before the commit would read
  // "refused". In "empty value" the key must read as "" and not as kNoRows, since a row with an
  // empty value is still a row.
  const std::vector<Step> steps = {
      {"first save", kSave, "organization", "org-a", false, {{"organization", "org-a"}}},
      {"second key", kSave, "user", "u-1", false, {{"organization", "org-a"}, {"user", "u-1"}}},
      {"replace",
       kSave,
       "organization",
       "org-b",
       false,
       {{"organization", "org-b"}, {"user", "u-1"}}},
      {"failed replace",
       kSave,
       "organization",
       "refused",
       true,
       {{"organization", "org-b"}, {"user", "u-1"}}},
      {"failed new key",
       kSave,
       "computer_id",
       "refused",
       true,
       {{"organization", "org-b"}, {"user", "u-1"}}},
      {"delete", kDelete, "organization", "", false, {{"user", "u-1"}}},
      {"delete of a missing key", kDelete, "organization", "", false, {{"user", "u-1"}}},
      {"save a guarded key", kSave, "kept", "k", false, {{"user", "u-1"}, {"kept", "k"}}},
      {"failed delete", kDelete, "kept", "", true, {{"user", "u-1"}, {"kept", "k"}}},
      {"save after a delete",
       kSave,
       "organization",
       "org-c",
       false,
       {{"organization", "org-c"}, {"user", "u-1"}, {"kept", "k"}}},
      {"empty value",
       kSave,
       "computer_id",
       "",
       false,
       {{"organization", "org-c"}, {"user", "u-1"}, {"kept", "k"}, {"computer_id", ""}}},
  };
  // Read once first, so every step below changes a loaded copy.
  ExpectReads({}, "before any write");
  for (const Step& step : steps) {
    base::Status s = step.op == kSave ? SaveSetting(ctx_, *store_, step.key, step.value)
                                      : DeleteSetting(ctx_, *store_, step.key);
    EXPECT_EQ(s.has_value(), !step.fails) << step.name;
    EXPECT_EQ(FileRows(), step.rows) << step.name;
    ExpectReads(step.rows, step.name);
  }
  // The first read of the new store has to come from the file, so this checks that the final rows,
  // the empty value among them, outlive the store that wrote them.
  Reopen();
  ExpectReads(steps.back().rows, "after reopening");
}

// No read comes before the three writes, so they run before the copy is loaded. The first read
// must then show their net result: "user" was saved and deleted, which leaves "organization"
// alone.
TEST_F(SettingsTest, WritesBeforeTheFirstReadAreRead) {
  ASSERT_TRUE(MakeSettingsTable(ctx_, *store_));
  ASSERT_TRUE(SaveSetting(ctx_, *store_, "user", "u-1"));
  ASSERT_TRUE(SaveSetting(ctx_, *store_, "organization", "org-a"));
  ASSERT_TRUE(DeleteSetting(ctx_, *store_, "user"));
  ExpectReads({{"organization", "org-a"}}, "first read");
}

TEST_F(SettingsTest, AFailedLoadKeepsNothing) {
  // No table yet: the read fails, and is tried again once the table is there.
  auto before = LoadSetting(ctx_, *store_, "organization");
  ASSERT_FALSE(before);
  // A missing table must not look like a key that was never saved, because callers tell the two
  // apart by kNoRows.
  EXPECT_FALSE(before.error().Is(kNoRows));
  ASSERT_TRUE(MakeSettingsTable(ctx_, *store_));
  ASSERT_TRUE(SaveSetting(ctx_, *store_, "organization", "org-a"));
  ExpectReads({{"organization", "org-a"}}, "after the table is made");
}

}  // namespace
}  // namespace ostrel::engine
