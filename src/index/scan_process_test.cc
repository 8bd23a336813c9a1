// Scans in a process of their own: killed in the middle, and run as an unprivileged user (the
// tests may run as root, whom no permission stops).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "index/index.h"
#include "index/test_util_test.h"
#include "ingest/embed.h"
#include "llm/model.h"

namespace ostrel::index {
namespace {

using testing::Sqlite;
using testing::TempDir;
using testing::WriteFile;

base::Status OpenAndScan(const std::string& db, const std::string& source,
                         std::shared_ptr<llm::Embedder> embedder = nullptr) {
  auto index = Index::Open(db, std::move(embedder), nullptr);
  if (!index) return base::Fail(index.error());
  auto s = (*index)->Scan(base::Context::Background(), source);
  (void)(*index)->Close();
  return s;
}

// A source of the folder, accepted, in the index file at db; its id, empty on failure.
std::string AcceptedSource(const std::string& db, const std::string& docs) {
  auto index = Index::Open(db, nullptr, nullptr);
  if (!index) return "";
  auto id = (*index)->AddSource(base::Context::Background(), docs);
  bool accepted = id && (*index)->AcceptSource(base::Context::Background(), *id);
  if (!(*index)->Close() || !accepted) return "";
  return *id;
}

constexpr char kCountFiles[] = "SELECT count(*) FROM files WHERE source_id != 'attachments';";

// Scans the source in a process of its own, killed with SIGKILL once the count of `count_sql`
// reaches `at_least`; whether the kill came before the scan ended.
bool ScanKilledOnce(const std::string& db, const std::string& source, const char* count_sql,
                    int at_least, std::shared_ptr<llm::Embedder> embedder = nullptr) {
  pid_t pid = fork();
  if (pid == 0) _exit(OpenAndScan(db, source, std::move(embedder)) ? 0 : 1);
  for (int i = 0; i < 6000; ++i) {
    if (std::stoi(Sqlite(db, count_sql)) >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// ... once at least `files` files are stored.
bool ScanKilledOnceStored(const std::string& db, const std::string& source, int files) {
  return ScanKilledOnce(db, source, kCountFiles, files);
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
  std::string source = AcceptedSource(db, docs);
  ASSERT_FALSE(source.empty());
  // Kill it once some files are written, well before the last.
  ASSERT_TRUE(ScanKilledOnceStored(db, source, 20)) << "the scan ended before it was killed";

  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA foreign_key_check;"), "");
  // Every stored file has all its pages: each file was written in one transaction.
  EXPECT_EQ(Sqlite(db,
                   "SELECT count(*) FROM files f WHERE page_count != (SELECT count(*) FROM "
                   "pages p WHERE p.file_id = f.id);"),
            "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT scanned_at FROM sources WHERE id = '" + source + "';"), "0\n");
  // The counts went with the rows they count.
  testing::ExpectCountsOfTheRows(db);
  ASSERT_TRUE(OpenAndScan(db, source));
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM files WHERE source_id != 'attachments';"), "400\n");
  testing::ExpectCountsOfTheRows(db);
  EXPECT_EQ(Sqlite(db, "SELECT files FROM source_counts WHERE source_id = '" + source + "';"),
            "400\n");
  EXPECT_EQ(Sqlite(db,
                   "INSERT INTO pages_fts (pages_fts, rank) VALUES ('integrity-check', 1);"
                   "SELECT 'checked';"),
            "checked\n");
}

// The text of file i of the batch tests: a word of its own on every line.
std::string NumberedText(int i) {
  std::string text;
  for (int line = 0; line < 100; ++line) {
    text += "documento segno" + std::to_string(i) + " riga " + std::to_string(line) + "\n";
  }
  return text;
}

// The text of every file of the folder, its pages joined in order, read with SQLite's own
// connection; a file stored twice is named twice.
std::multimap<std::string, std::string> StoredTexts(const std::string& db) {
  std::multimap<std::string, std::string> texts;
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(c,
                               "SELECT f.name, (SELECT group_concat(text, '') FROM (SELECT text "
                               "FROM pages WHERE file_id = f.id ORDER BY number)) FROM files f "
                               "WHERE f.source_id != 'attachments'",
                               -1, &q, nullptr),
            SQLITE_OK);
  while (sqlite3_step(q) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(q, 1);
    texts.emplace(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                  text == nullptr ? "" : reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(q);
  sqlite3_close(c);
  return texts;
}

// Killed between two of its batch commits, a scan leaves the batches before whole (files in
// the order walked, each with its pages and their full-text rows) and the open one not at all;
// the next scan reads the rest, every file once with its text.
TEST(ScanProcessTest, KilledBetweenBatchesLosesOnlyTheOpenBatch) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  std::string docs = dir / "docs";
  constexpr int kFiles = 800;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(docs + "/f" + std::to_string(1000 + i) + ".txt", NumberedText(1000 + i));
  }
  std::string source = AcceptedSource(db, docs);
  ASSERT_FALSE(source.empty());
  // Killed once the first batch is committed.
  ASSERT_TRUE(ScanKilledOnceStored(db, source, 1)) << "the scan ended before it was killed";

  testing::ExpectSound(db);
  const int kept = std::stoi(Sqlite(db, kCountFiles));
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, kFiles);
  // The first files walked, with no gap: only the open batch is missing.
  EXPECT_EQ(Sqlite(db,
                   "SELECT min(name) || '|' || max(name) FROM files WHERE source_id != "
                   "'attachments';"),
            "f1000.txt|f" + std::to_string(1000 + kept - 1) + ".txt\n");
  // Each kept file is found by its own word: its full-text row came with its page.
  EXPECT_EQ(Sqlite(db,
                   "SELECT count(*) FROM pages p JOIN files f ON f.id = p.file_id WHERE p.id NOT "
                   "IN (SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'segno' || "
                   "substr(f.name, 2, 4));"),
            "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT scanned_at FROM sources WHERE id = '" + source + "';"), "0\n");
  // The kept counts are those of the batches committed, the open one's lost with it.
  testing::ExpectCountsOfTheRows(db);
  EXPECT_EQ(Sqlite(db, "SELECT files FROM source_counts WHERE source_id = '" + source + "';"),
            std::to_string(kept) + "\n");

  ASSERT_TRUE(OpenAndScan(db, source));
  testing::ExpectCountsOfTheRows(db);
  auto texts = StoredTexts(db);
  ASSERT_EQ(texts.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(1000 + i) + ".txt";
    ASSERT_EQ(texts.count(name), 1u) << name;
    EXPECT_EQ(texts.find(name)->second, NumberedText(1000 + i)) << name;
  }
  EXPECT_EQ(Sqlite(db,
                   "SELECT count(*) FROM files f WHERE page_count != (SELECT count(*) FROM "
                   "pages p WHERE p.file_id = f.id) OR page_count = 0;"),
            "0\n");
  // One full-text row a page.
  EXPECT_EQ(Sqlite(db,
                   "SELECT (SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'documento') "
                   "= (SELECT count(*) FROM pages);"),
            "1\n");
  EXPECT_EQ(Sqlite(db,
                   "SELECT group_concat(rowid) FROM pages_fts WHERE pages_fts MATCH "
                   "'segno1799';"),
            Sqlite(db,
                   "SELECT group_concat(p.id) FROM pages p JOIN files f ON f.id = p.file_id "
                   "WHERE f.name = 'f1799.txt';"));
  testing::ExpectSound(db);
}

// Vectors of the same direction for every input; counts the inputs asked for. With `stall`, the
// second gathering of inputs answers after 300 ms, so the first two are saved together, and
// every later one never answers.
class PacedEmbedder : public llm::Embedder {
 public:
  explicit PacedEmbedder(bool stall) : stall_(stall) {}
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      std::span<const std::string> texts,
                                                      int dimensions) override {
    inputs += static_cast<int>(texts.size());
    // Each gathering of 64 inputs comes in requests of 16.
    const int call = ++calls_;
    const int per_gathering = static_cast<int>(ingest::kEmbeddingInputs / ingest::kEmbeddingBatch);
    if (stall_ && call > 2 * per_gathering) {
      while (true) pause();  // until the test kills the process
    }
    if (stall_ && call > per_gathering) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<float> v(static_cast<size_t>(dimensions), 0.0f);
    v[0] = 1.0f;
    return std::vector<std::vector<float>>(texts.size(), v);
  }
  std::atomic<int> inputs{0};

 private:
  const bool stall_;
  std::atomic<int> calls_{0};
};

constexpr char kCountPagesWithVectors[] = "SELECT count(DISTINCT page_id) FROM chunks;";

// Killed while its pages are embedded, a scan keeps the vectors of the transactions committed
// and the counts of what waits; the next scan embeds only the pages still without vectors.
TEST(ScanProcessTest, KilledWhileEmbeddingKeepsTheVectorsCommitted) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  std::string docs = dir / "docs";
  constexpr int kFiles = 300;  // a page and a chunk each
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(docs + "/f" + std::to_string(1000 + i) + ".txt",
              "documento segno" + std::to_string(1000 + i) + "\n");
  }
  std::string source = AcceptedSource(db, docs);
  ASSERT_FALSE(source.empty());
  ASSERT_TRUE(
      ScanKilledOnce(db, source, kCountPagesWithVectors, 1, std::make_shared<PacedEmbedder>(true)))
      << "the scan ended before it was killed";

  testing::ExpectSound(db);
  testing::ExpectCountsOfTheRows(db);
  ASSERT_EQ(Sqlite(db, kCountFiles), std::to_string(kFiles) + "\n");
  // The first two gatherings, saved in one transaction; the third was lost with the process.
  const int with_vectors = std::stoi(Sqlite(db, kCountPagesWithVectors));
  EXPECT_EQ(with_vectors, static_cast<int>(2 * ingest::kEmbeddingInputs));
  EXPECT_EQ(Sqlite(db, "SELECT pages_without_vectors FROM source_counts WHERE source_id = '" +
                           source + "';"),
            std::to_string(kFiles - with_vectors) + "\n");

  auto embedder = std::make_shared<PacedEmbedder>(false);
  ASSERT_TRUE(OpenAndScan(db, source, embedder));
  EXPECT_EQ(embedder->inputs.load(), kFiles - with_vectors);
  EXPECT_EQ(Sqlite(db, kCountPagesWithVectors), std::to_string(kFiles) + "\n");
  EXPECT_EQ(Sqlite(db, "SELECT pages_without_vectors FROM source_counts WHERE source_id = '" +
                           source + "';"),
            "0\n");
  testing::ExpectCountsOfTheRows(db);
  testing::ExpectSound(db);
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
