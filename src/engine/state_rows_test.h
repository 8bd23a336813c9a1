// What the state store's tests share: the rows of a query on a store file, read on a connection
// of the test's own (outside the store), values joined by "|" and NULL written as "NULL"; and a
// fresh store in a folder of its own, named for the running test, closed and removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"

namespace ostrel::engine::testing {

inline std::vector<std::string> StateRows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db) << "\n"
      << sql;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      auto* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class TestStore {
 public:
  explicit TestStore(const std::string& prefix)
      : dir_(std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = OpenStore(path());
    EXPECT_TRUE(opened.has_value()) << opened.error().Message();
    if (opened) store = *opened;
  }
  ~TestStore() {
    if (store) (void)store->Close();
    std::filesystem::remove_all(dir_);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  std::string path() const { return (dir_ / "state.sqlite").string(); }
  std::vector<std::string> Rows(const std::string& sql) const { return StateRows(path(), sql); }

  std::shared_ptr<Store> store;

 private:
  std::filesystem::path dir_;
};

}  // namespace ostrel::engine::testing
