// A kill in the middle of a turn's write: the store keeps every committed row, and the next
// opening marks the turn that was running as interrupted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "engine/store.h"

extern char** environ;

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;

const char* kWriter = OSTREL_BINARY_DIR "/src/engine/engine_store_writer";

std::map<std::string, std::string> Turns(const std::string& path, std::string* integrity) {
  std::map<std::string, std::string> turns;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, failed || '|' || finished || '|' || length(answer) FROM turns",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    turns[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
  }
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    *integrity = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return turns;
}

TEST(StoreKill, EveryCommittedTurnSurvivesAndTheRunningOneIsInterrupted) {
  fs::path dir = fs::temp_directory_path() / ("store-kill-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "state.sqlite").string();

  // Kills after a varying number of lines, so the kill lands in either write; with eight
  // writers at once, in the middle of a burst of grouped commits; and after thousands, once the
  // log has been copied back beside the commits more than once.
  struct Case {
    int writers;
    int kill_after;
  };
  for (auto [writers, kill_after] :
       {Case{1, 7}, Case{1, 40}, Case{1, 101}, Case{8, 60}, Case{8, 333}, Case{8, 4000}}) {
    SCOPED_TRACE(std::to_string(writers) + " writers, killed after " + std::to_string(kill_after) +
                 " lines");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string p = path;
    std::string w = std::to_string(writers);
    char* argv[] = {const_cast<char*>(kWriter), p.data(), w.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, kWriter, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    std::set<std::string> started, finished;
    char buf[256];
    int n = 0;
    while (n < kill_after && std::fgets(buf, sizeof buf, lines)) {
      std::string line(buf);
      line.pop_back();
      if (line.starts_with("started ")) started.insert(line.substr(8));
      if (line.starts_with("finished ")) finished.insert(line.substr(9));
      ++n;
    }
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::fclose(lines);
    ASSERT_TRUE(WIFSIGNALED(st));

    auto opened = OpenStore(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ASSERT_TRUE((*opened)->Close().has_value());
    std::string integrity;
    auto turns = Turns(path, &integrity);
    EXPECT_EQ(integrity, "ok");
    for (const auto& id : started) ASSERT_TRUE(turns.contains(id)) << id;
    for (const auto& [id, row] : turns) {
      if (finished.contains(id)) {
        EXPECT_THAT(row, ::testing::StartsWith("0|{}|200")) << id;
      } else if (!row.starts_with("0|{}|200")) {
        // Running when killed (its finish may have committed unseen): interrupted.
        EXPECT_EQ(row, R"(1|{"failureCode":"interrupted"}|0)") << id;
      }
    }
    EXPECT_GE(turns.size(), started.size());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::engine
