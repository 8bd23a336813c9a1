// Scans in a process of their own: killed in the middle, and run as an unprivileged user (the
// tests may run as root, whom no permission stops).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "index/index.h"
#include "index/test_util_test.h"

namespace ostrel::index {
namespace {

using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

base::Status OpenAndScan(const std::string& db, const std::string& source) {
  auto index = Index::Open(db, nullptr, nullptr);
  if (!index) return base::Fail(index.error());
  auto s = (*index)->Scan(base::Context::Background(), source);
  (void)(*index)->Close();
  return s;
}

TEST(ScanProcessTest, KilledMidScanLeavesNothingHalfWritten) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  std::string docs = dir / "docs";
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int line = 0; line < 200; ++line)
      text += "documento " + std::to_string(i) + " riga " + std::to_string(line) + "\n";
    WriteFile(docs + "/f" + std::to_string(1000 + i) + ".txt", text);
  }
  std::string source;
  {
    auto index = Index::Open(db, nullptr, nullptr);
    ASSERT_TRUE(index);
    auto id = (*index)->AddSource(base::Context::Background(), docs);
    ASSERT_TRUE(id);
    source = *id;
    ASSERT_TRUE((*index)->AcceptSource(base::Context::Background(), source));
    ASSERT_TRUE((*index)->Close());
  }
  pid_t pid = fork();
  if (pid == 0) _exit(OpenAndScan(db, source) ? 0 : 1);
  // Kill it once some files are written, well before the last.
  for (int i = 0; i < 2000; ++i) {
    std::string n = Sqlite(db, "SELECT count(*) FROM files WHERE source_id != 'attachments';");
    if (std::stoi(n) >= 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it was killed";

  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA foreign_key_check;"), "");
  // Every stored file has all its pages: each file was written in one transaction.
  EXPECT_EQ(Sqlite(db,
                   "SELECT count(*) FROM files f WHERE page_count != (SELECT count(*) FROM "
                   "pages p WHERE p.file_id = f.id);"),
            "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT scanned_at FROM sources WHERE id = '" + source + "';"), "0\n");
  ASSERT_TRUE(OpenAndScan(db, source));
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM files WHERE source_id != 'attachments';"), "400\n");
  EXPECT_EQ(Sqlite(db,
                   "INSERT INTO pages_fts (pages_fts, rank) VALUES ('integrity-check', 1);"
                   "SELECT 'checked';"),
            "checked\n");
}

// A folder that permissions refuse is skipped silently: its stored files count as gone.
TEST(ScanProcessTest, AFolderRefusedByPermissionLosesItsFiles) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  std::string root = dir.path();
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    base::Context ctx = base::Context::Background();
    std::string docs = root + "/docs";
    WriteFile(docs + "/a.txt", "alpha");
    WriteFile(docs + "/closed/b.txt", "beta");
    auto index = Index::Open(root + "/i.sqlite", nullptr, nullptr);
    if (!index) _exit(11);
    auto id = (*index)->AddSource(ctx, docs);
    if (!id || !(*index)->AcceptSource(ctx, *id) || !(*index)->Scan(ctx, *id)) _exit(12);
    auto files = (*index)->SourceFiles(ctx, *id);
    if (!files || files->size() != 2) _exit(13);
    std::filesystem::permissions(docs + "/closed", std::filesystem::perms::none);
    if (!(*index)->Scan(ctx, *id)) _exit(14);
    files = (*index)->SourceFiles(ctx, *id);
    if (!files || files->size() != 1 || (*files)[0].name != "a.txt") _exit(15);
    std::filesystem::permissions(docs + "/closed", std::filesystem::perms::owner_all);
    (void)(*index)->Close();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ostrel::index
