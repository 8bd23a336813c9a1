/*
 * Exercises the Database class, its connections and statements, and the migration runner against
 * real SQLite files. Each test gets its own temporary directory, opens databases in it through the
 * fixture, and hands callbacks to Write, Read or WithConnection, which lend a Conn for the length
 * of the call. Scalar checks results over the writing connection and CountOnReader over a read
 * transaction, so a test can tell what is written from what readers can see. Concurrent tests fix
 * the order of events with latches, atomics and fake clocks, and join their threads before reading
 * what those threads stored. The migration tests at the end use the same fixture through a derived
 * class.
 */
#include "db/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/migrate.h"

namespace ostrel::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture that owns the directory. Databases are locals of the test body, so they are destroyed
// before TearDown deletes the files under them.
class DbTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so tmpl has to be a writable string, and it holds the
  // real path only after the call. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "db-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  // Failure to open is reported as a non-fatal failure and a null pointer, so a test that must
  // stop there follows up with ASSERT_NE. The error is read only when the check fails, because
  // gtest evaluates the streamed message only then.
  std::shared_ptr<Database> OpenDb(const std::string& name = "test.sqlite",
                                   const Options& options = {}) {
    auto d = Database::Open(PathOf(name), options);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : nullptr;
  }

  // The single value of a one-row, one-column query.
  static int64_t Scalar(Database& d, std::string_view sql) {
    // Goes through WithConnection, so it needs the writing connection to be free and is refused
    // when called from inside a callback of the same database. Step has three outcomes here: an
    // error, no row, or a row; the first two both become failures.
    auto r = d.WithConnection(base::Context::Background(), [&](Conn& c) -> base::Result<int64_t> {
      auto stmt = c.Prepare(sql);
      if (!stmt) return base::Fail(stmt.error());
      auto row = stmt->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) return base::Fail("no row");
      return stmt->Int64(0);
    });
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // The -1 matches none of the counts and settings the tests expect, so the caller's comparison
    // fails as well and shows which query went wrong.
    return r.value_or(-1);
  }

  // The rows of table t, read in a read transaction.
  base::Result<int64_t> CountOnReader(Database& d) {
    // An aggregate without GROUP BY yields exactly one row even for an empty table, so only an
    // error from Step needs handling, not a missing row.
    return d.Read(bg_, [](Conn& c) -> base::Result<int64_t> {
      auto q = c.Query("SELECT count(*) FROM t");
      if (!q) return base::Fail(q.error());
      auto row = q->Step();
      if (!row) return base::Fail(row.error());
      return q->Int64(0);
    });
  }

  const base::Context bg_ = base::Context::Background();
  std::filesystem::path dir_;
};

TEST_F(DbTest, FilesAreTheOwnersOnlyWhateverTheMask) {
  // Returns -1 for a file that cannot be examined, which equals no permission value, so a missing
  // file fails the comparison. The mask drops the file type bits and keeps the nine permission
  // bits.
  auto mode_of = [&](const std::string& name) {
    struct stat st {};
    if (::stat(PathOf(name).c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  };
  // The mask belongs to the whole process, hence the restore at the end. With a mask of 0 nothing
  // is taken from the mode a file is created with, so a result of 0600 has to come from the
  // database's own doing and not from the environment.
  mode_t before = ::umask(0);
  {
    auto d = OpenDb();
    ASSERT_NE(d, nullptr);
    // The table and row make SQLite create the -wal and -shm files. They must be examined before
    // Close, since the last connection to close removes them.
    ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    EXPECT_EQ(mode_of("test.sqlite"), 0600);
    EXPECT_EQ(mode_of("test.sqlite-wal"), 0600);
    EXPECT_EQ(mode_of("test.sqlite-shm"), 0600);
    ASSERT_TRUE(d->Close());
  }
  // A file an earlier build left open to others is narrowed when opened.
  ::chmod(PathOf("test.sqlite").c_str(), 0644);
  {
    auto d = OpenDb();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mode_of("test.sqlite"), 0600);
  }
  // Unless the caller asks for SQLite's own modes.
  ::chmod(PathOf("test.sqlite").c_str(), 0644);
  {
    auto d = OpenDb("test.sqlite", {.owner_only = false});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(mode_of("test.sqlite"), 0644);
  }
  ::umask(before);
}

// Of 24 writers, those with i % 7 == 3 refuse: 3, 10 and 17. So 21 rows must stay, and each thread
// must get its own value or its own message back, even when its write shared a transaction with
// others.
TEST_F(DbTest, GroupedWritesKeepTheirOwnResultsAndFailures) {
  auto d = OpenDb("test.sqlite", {.group_commit = true});
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  constexpr int kWriters = 24;
  // Filled with failures so that a write which never ran is noticed. Each thread assigns only its
  // own element and the vector is never resized, so no lock is needed; the joins make the results
  // visible to the main thread.
  std::vector<base::Result<int>> got(kWriters, base::Result<int>(base::Fail("not run")));
  std::latch start(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Releases all the writers together, which makes it likely that several writes are waiting
      // at once and get grouped. The checks hold however the groups turn out.
      start.arrive_and_wait();
      got[i] = d->Write(bg_, [&](Conn& c) -> base::Result<int> {
        auto n = c.Run("INSERT INTO t VALUES (?)", i);
        if (!n) return base::Fail(n.error());
        // The row is already inserted when the callback refuses. Its work has to be undone by
        // itself, without taking along the rows of other writes in the same group.
        if (i % 7 == 3) return base::Fail("refused " + std::to_string(i));  // after writing
        return i * 10;
      });
    });
  }
  for (auto& t : threads) t.join();
  int64_t kept = 0;
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    if (i % 7 == 3) {
      ASSERT_FALSE(got[i].has_value());
      EXPECT_EQ(got[i].error().Message(), "refused " + std::to_string(i));
    } else {
      ASSERT_TRUE(got[i].has_value()) << got[i].error().Message();
      EXPECT_EQ(*got[i], i * 10);
      ++kept;
    }
  }
  // Only the refused writes were undone.
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), kept);
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t WHERE x % 7 = 3"), 0);

  // A write inside a write, an ended context, and a closed database.
  auto nested = d->Write(bg_, [&](Conn&) -> base::Status {
    // The thread already holds the connection, so waiting for it would never end. The outer
    // callback turns the expected refusal into success and any other outcome into a failure, so
    // the one check after it covers both calls.
    auto inner = d->Write(bg_, [](Conn&) -> base::Status { return {}; });
    if (inner) return base::Fail("nested write ran");
    return inner.error().Is(kNestedUse) ? base::Status() : base::Fail(inner.error());
  });
  EXPECT_TRUE(nested.has_value()) << nested.error().Message();
  // A write alone that fails after writing is undone whole, and the next one commits.
  auto insert = [](int x, bool refuse) {
    return [x, refuse](Conn& c) -> base::Status {
      auto n = c.Run("INSERT INTO t VALUES (?)", x);
      if (!n) return base::Fail(n.error());
      if (refuse) return base::Fail("refused alone");
      return {};
    };
  };
  auto refused = d->Write(bg_, insert(2000, true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "refused alone");
  EXPECT_TRUE(d->Write(bg_, insert(2001, false)).has_value());
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t WHERE x = 2000"), 0);
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t WHERE x = 2001"), 1);
  auto [ended, cancel] = base::WithCancel(bg_);
  // Canceled before the write is even asked for, so the insert of 1000 must leave no row and the
  // error must be the context's kind.
  cancel();
  auto late = d->Write(ended, [](Conn& c) -> base::Status {
    auto n = c.Run("INSERT INTO t VALUES (1000)");
    if (!n) return base::Fail(n.error());
    return {};
  });
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::kCanceled));
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t WHERE x = 1000"), 0);
  ASSERT_TRUE(d->Close());
  auto closed = d->Write(bg_, [](Conn&) -> base::Status { return {}; });
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(kClosed));
}

// Forces the timing that grouping depends on: the first write is held inside its callback until
// the others are queued, then released. The rise of WritesEnded then tells how many commits were
// needed.
TEST_F(DbTest, WritesThatComeWhileAGroupRunsJoinItsCommit) {
  struct Case {
    const char* name;
    bool first_fails;
    std::vector<bool> later_fail;  // the writes that come while the first runs
    // Expected rise of WritesEnded, which counts commits and not calls: three successful writes in
    // the first case still give 1.
    uint64_t commits;
  };
  const std::vector<Case> cases = {
      {"all kept", false, {false, false}, 1},
      {"a later one refused", false, {false, true}, 1},
      // A write alone that fails is undone whole; those that came meanwhile commit after it.
      {"the first refused", true, {false}, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from an empty file; with the previous one in place CREATE TABLE would fail
    // because t exists.
    std::filesystem::remove(PathOf("test.sqlite"));
    auto d = OpenDb("test.sqlite", {.group_commit = true});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x INTEGER PRIMARY KEY)"));
    // Taken after the table is made, so that the commit of the setup is not part of the
    // difference.
    const uint64_t start = d->WritesEnded();
    auto insert = [](int x, bool refuse) {
      return [x, refuse](Conn& c) -> base::Status {
        auto n = c.Run("INSERT INTO t VALUES (?)", x);
        if (!n) return base::Fail(n.error());
        if (refuse) return base::Fail("refused " + std::to_string(x));
        return {};
      };
    };
    const size_t later = tc.later_fail.size();
    // Steps in order: running says the first callback has begun, placed says every later write has
    // its place in the queue, and all_placed then lets the first callback go on. Starting the
    // others before running is reached could put one of them ahead of the first.
    std::latch running(1);
    std::latch placed(static_cast<std::ptrdiff_t>(later));
    std::atomic<bool> all_placed{false};
    std::vector<base::Status> got(later + 1, base::Fail("not run"));
    std::thread first([&] {
      got[0] = d->Write(bg_, [&](Conn& c) -> base::Status {
        running.count_down();
        // Held until the others are queued behind it (bounded, so a failure cannot hang).
        for (int i = 0; i < 1000 && !all_placed.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return insert(0, tc.first_fails)(c);
      });
    });
    running.wait();
    std::vector<std::thread> others;
    for (size_t i = 0; i < later; ++i) {
      others.emplace_back([&, i] {
        // The last argument is called once the write has its place in the queue, before the write
        // has finished. Waiting for the write's return instead would deadlock until the time
        // limit, as the first write is still holding the connection.
        got[i + 1] = d->Write(bg_, insert(static_cast<int>(i + 1), tc.later_fail[i]),
                              [&] { placed.count_down(); });
      });
    }
    placed.wait();
    all_placed = true;
    first.join();
    for (auto& t : others) t.join();

    EXPECT_EQ(got[0].has_value(), !tc.first_fails);
    // Counts the rows that should remain. With a later one refused: 1 for the first write, plus 1
    // for the later one that succeeds, gives 2. With the first refused: 0 plus 1 gives 1.
    int64_t kept = tc.first_fails ? 0 : 1;
    for (size_t i = 0; i < later; ++i) {
      EXPECT_EQ(got[i + 1].has_value(), !tc.later_fail[i]) << i;
      if (!tc.later_fail[i]) ++kept;
    }
    EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), kept);
    // One commit: the first write's, which those that came while it ran joined; or, when the
    // first was alone and undone, theirs.
    EXPECT_EQ(d->WritesEnded() - start, tc.commits);
    ASSERT_TRUE(d->Close());
  }
}

// Order of placing decides order of running, with and without group commit. The second write reads
// what the first inserted, so running it early or in a separate snapshot would show up as 0
// instead of 1.
TEST_F(DbTest, APlacedWriteCommitsNoEarlierThanOneBegunBefore) {
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "group commit" : "one write at a time");
    std::filesystem::remove(PathOf("test.sqlite"));
    auto d = OpenDb("test.sqlite", {.group_commit = group, .readers = 1});
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x INTEGER PRIMARY KEY)"));
    std::latch placed(1);
    // Stays -1 if the second callback never gets as far as its count, which differs from both 0
    // and 1.
    int64_t seen_by_second = -1;
    std::thread first([&] {
      auto s = d->Write(
          bg_,
          [&](Conn& c) -> base::Status {
            // Slow on purpose: the second write must still not commit before this one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto n = c.Run("INSERT INTO t VALUES (1)");
            if (!n) return base::Fail(n.error());
            return {};
          },
          [&] { placed.count_down(); });
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    });
    // Without this wait the main thread could place its write first, and the test would prove
    // nothing about the order.
    placed.wait();
    auto s = d->Write(bg_, [&](Conn& c) -> base::Status {
      auto q = c.Query("SELECT count(*) FROM t WHERE x = 1");
      if (!q) return base::Fail(q.error());
      auto row = q->Step();
      if (!row) return base::Fail(row.error());
      seen_by_second = q->Int64(0);
      auto n = c.Run("INSERT INTO t VALUES (2)");
      if (!n) return base::Fail(n.error());
      return {};
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // The second ran after the first, in its transaction or a later one, and once it returned
    // both were committed.
    EXPECT_EQ(seen_by_second, 1);
    // Counted before the join on purpose: the first thread may still be on its way out of Write,
    // so seeing both rows rests on the second write's return alone.
    EXPECT_EQ(CountOnReader(*d).value_or(-1), 2);
    first.join();
    ASSERT_TRUE(d->Close());
  }
}

// Covers what readers may do beside the writer: see the last committed state while a write is
// open, and be refused for nesting, for writing, and after Close.
TEST_F(DbTest, ReadersReadBesideAWriteInProgress) {
  auto d = OpenDb("test.sqlite", {.readers = 2});
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  auto count = [&] { return CountOnReader(*d); };
  std::atomic<bool> read_done{false};
  std::latch written(1);
  std::thread writer([&] {
    auto s = d->Write(bg_, [&](Conn& c) -> base::Status {
      auto n = c.Run("INSERT INTO t VALUES (2)");
      if (!n) return base::Fail(n.error());
      // Signalled after the insert, so the reads below run while an uncommitted second row exists.
      // A read that returned 2 would have seen it too early.
      written.count_down();
      // Held open until the reads below are done (bounded, so a failure cannot hang).
      for (int i = 0; i < 1000 && !read_done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return {};
    });
    EXPECT_TRUE(s.has_value()) << s.error().Message();
  });
  written.wait();
  // Two reads at once, beside the write: both see what was committed before it.
  std::vector<int64_t> seen(2, -1);
  // One read on its own thread and one on this thread, matching the two readers. Each stores into
  // its own element, and the join comes before the vector is looked at.
  std::thread second([&] { seen[1] = count().value_or(-1); });
  seen[0] = count().value_or(-1);
  second.join();
  bool still_writing = !read_done.exchange(true);
  writer.join();
  EXPECT_TRUE(still_writing);
  EXPECT_THAT(seen, ElementsAre(1, 1));
  // The writer was joined, so its commit is complete and a new read has to see both rows.
  EXPECT_EQ(count().value_or(-1), 2);

  // A thread that holds a connection does not take a second one.
  auto nested = d->Read(bg_, [&](Conn&) -> base::Status {
    auto inner = count();
    if (inner) return base::Fail("nested read ran");
    return inner.error().Is(kNestedUse) ? base::Status() : base::Fail(inner.error());
  });
  EXPECT_TRUE(nested.has_value()) << nested.error().Message();
  auto in_write = d->Write(bg_, [&](Conn&) -> base::Status {
    // Reading through a second connection inside a write would show the state before that write,
    // without its own changes. The call is refused instead of returning such a count.
    auto inner = count();
    if (inner) return base::Fail("read inside a write ran");
    return inner.error().Is(kNestedUse) ? base::Status() : base::Fail(inner.error());
  });
  EXPECT_TRUE(in_write.has_value()) << in_write.error().Message();

  // Readers cannot write, and close with the database.
  auto write_in_read = d->Read(bg_, [](Conn& c) -> base::Status {
    auto n = c.Run("INSERT INTO t VALUES (3)");
    if (!n) return base::Fail(n.error());
    return {};
  });
  // The same insert works inside Write, so the refusal comes from the kind of connection and not
  // from the statement.
  ASSERT_FALSE(write_in_read.has_value());
  EXPECT_TRUE(write_in_read.error().Is(kReadOnly)) << write_in_read.error().Message();
  ASSERT_TRUE(d->Close());
  auto after = count();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(kClosed));
}

// Many more reads than readers, some of them giving up while they wait: every reader given back
// goes to a read still waiting, so none of those is left behind, and every reader comes back.
TEST_F(DbTest, ReadsWaitingForAFewReadersAllGetOneWhileOthersGiveUp) {
  auto d = OpenDb("test.sqlite", {.readers = 2});
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  // Twelve threads share two readers, so most of them are waiting at any time. Threads 0, 3, 6 and
  // 9 read under a timeout; the other eight wait as long as it takes.
  constexpr int kThreads = 12, kReads = 200;
  std::mutex mu;
  std::condition_variable cv;
  int threads_done = 0;
  std::atomic<int> patient_read{0}, gave_up{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      bool patient = i % 3 != 0;
      for (int n = 0; n < kReads; ++n) {
        // Timeouts run from 0 to 180 microseconds in steps of 30: n = 0 gives 0, n = 6 gives 180,
        // n = 7 starts again at 0. The spread makes deadlines fall before, during and after the
        // wait for a reader.
        auto [ctx, cancel] = base::WithTimeout(bg_, std::chrono::microseconds(n % 7 * 30));
        base::Context use = patient ? bg_ : ctx;
        auto r = d->Read(use, [](Conn& c) -> base::Result<int64_t> {
          auto q = c.Query("SELECT count(*) FROM t");
          if (!q) return base::Fail(q.error());
          if (auto row = q->Step(); !row) return base::Fail(row.error());
          return q->Int64(0);
        });
        cancel();
        // Sorts each read into one of three outcomes. An impatient read that got its reader in
        // time is fine and counted nowhere; a patient one that failed, a wrong count or an error
        // other than the deadline all count as wrong.
        if (r && *r == 1) {
          if (patient) ++patient_read;
        } else if (!r && !patient && r.error().Is(base::kDeadlineExceeded)) {
          ++gave_up;
        } else {
          ++wrong;
        }
      }
      // threads_done is changed under the mutex because the waiting main thread tests it in its
      // predicate; otherwise the last notification could slip in between its test and its sleep.
      std::lock_guard lock(mu);
      ++threads_done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // A read left waiting beside an idle reader would keep its thread here forever.
    EXPECT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return threads_done == kThreads; }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(gave_up.load(), 0);
  // 12 / 3 * 2 * 200 = 1600: eight patient threads with 200 reads each, every one of which must
  // have succeeded.
  EXPECT_EQ(patient_read.load(), kThreads / 3 * 2 * kReads);
  // Close waits for every reader to be back.
  EXPECT_TRUE(d->Close());
}

// SQLite's count of its memory takes one lock of the whole process for every allocation of
// every connection; the databases opened here leave it off.
TEST_F(DbTest, ConnectionsKeepNoProcessWideCountOfTheirMemory) {
  auto d = OpenDb("test.sqlite", {.readers = 2});
  ASSERT_NE(d, nullptr);
  // The large random blob forces SQLite to allocate well over a trivial amount, on the writer here
  // and on a reader in the count below, so a running count could not stay at zero.
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(100000))"));
  EXPECT_EQ(CountOnReader(*d).value_or(-1), 1);
  sqlite3_int64 used = -1, highest = -1;
  // The figures are for the whole process, so a connection opened by an earlier test in the same
  // run would show in them too. The last argument 0 leaves the high-water mark as it is.
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(highest, 0);
  EXPECT_TRUE(d->Close());
}

// Someone who remembers WritesEnded can tell from an unchanged number that readers would see
// nothing new. For that the count may move only after the commit, and must not move for reads.
TEST_F(DbTest, TheCountOfEndedWritesMovesOnlyOnceAWriteIsSeenByReaders) {
  auto d = OpenDb("test.sqlite", {.group_commit = true, .readers = 1});
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x)"));
  auto count = [&] { return CountOnReader(*d).value_or(-1); };
  const uint64_t start = d->WritesEnded();
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(d->WritesEnded(), start);  // reads are no writes, also on the writing connection
  // Scalar borrows the writing connection without writing, which must not count as an ended write.
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), 0);
  EXPECT_EQ(d->WritesEnded(), start);

  std::atomic<bool> checked{false};
  std::latch written(1);
  std::thread writer([&] {
    auto s = d->Write(bg_, [&](Conn& c) -> base::Status {
      auto n = c.Run("INSERT INTO t VALUES (1)");
      if (!n) return base::Fail(n.error());
      // From here to the end of the callback the row is written but not committed; the bounded
      // loop keeps that moment open while the main thread looks.
      written.count_down();
      for (int i = 0; i < 1000 && !checked.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return {};
    });
    EXPECT_TRUE(s.has_value()) << s.error().Message();
  });
  written.wait();
  // Written but not committed: the count stays, and readers see nothing new.
  EXPECT_EQ(d->WritesEnded(), start);
  EXPECT_EQ(count(), 0);
  checked = true;
  writer.join();
  const uint64_t after_write = d->WritesEnded();
  // Only a change is required, not a particular step, because holders of the number compare it for
  // equality.
  EXPECT_NE(after_write, start);
  EXPECT_EQ(count(), 1);

  ASSERT_TRUE(d->Close());
  // Close changes the count as well, so a remembered number does not go on matching a database
  // that has ended.
  EXPECT_NE(d->WritesEnded(), after_write);
}

// Compares a database left to SQLite's own checkpoint with one that has a background mark of 8
// pages. The size of the main file shows whether rows were copied out of the log, since a commit
// in WAL mode only adds to the log.
TEST_F(DbTest, TheLogIsCopiedBackInTheBackgroundAndAtClose) {
  // 24 commits of a 4,000-byte row each: far past a mark of 8 pages, far below SQLite's own.
  auto fill = [&](Database& d) {
    ASSERT_TRUE(d.Exec(bg_, "CREATE TABLE t (b BLOB)"));
    const std::string row(4000, 'r');
    for (int i = 0; i < 24; ++i) {
      auto s = d.Write(bg_, [&](Conn& c) -> base::Status {
        auto n = c.Run("INSERT INTO t VALUES (?)", Blob{row});
        if (!n) return base::Fail(n.error());
        return {};
      });
      ASSERT_TRUE(s.has_value()) << s.error().Message();
    }
  };
  // 96,000 bytes of blob content. A main file shorter than that cannot contain every row, so some
  // of them must still be in the log.
  const uintmax_t rows_bytes = 24 * 4000;
  auto file_size = [&](const std::string& name) {
    return std::filesystem::file_size(PathOf(name));
  };

  auto own = OpenDb("own.sqlite");
  ASSERT_NE(own, nullptr);
  fill(*own);
  // Measured while the database is open and kept open until the end of the test: closing it would
  // copy the log back and make the file grow.
  EXPECT_LT(file_size("own.sqlite"), rows_bytes) << "SQLite's own mark was reached";

  auto d = OpenDb("test.sqlite", {.readers = 2, .background_checkpoint = 8});
  ASSERT_NE(d, nullptr);
  fill(*d);
  // The checkpoint thread copies the rows into the file while the database stays open.
  for (int i = 0; i < 1000 && file_size("test.sqlite") < rows_bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(file_size("test.sqlite"), rows_bytes);
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), 24);
  auto read = d->Read(bg_, [](Conn& c) -> base::Result<int64_t> {
    auto q = c.Query("SELECT count(*) FROM t");
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    return q->Int64(0);
  });
  EXPECT_EQ(read.value_or(-1), 24);

  // The writer closes last, and its close leaves no log behind.
  ASSERT_TRUE(d->Close());
  // SQLite removes the log when the last connection closes after copying it back whole. A log
  // still present here would mean that the closing did not get that far.
  EXPECT_FALSE(std::filesystem::exists(PathOf("test.sqlite-wal")));
  // Lets go of the old object first, so the count below is read from the file by a new one.
  d.reset();
  auto reopened = OpenDb("test.sqlite");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(Scalar(*reopened, "SELECT count(*) FROM t"), 24);
  // Left unclosed, the database still stops its thread and closes the writer last.
  auto unclosed = OpenDb("unclosed.sqlite", {.background_checkpoint = 8});
  ASSERT_NE(unclosed, nullptr);
  fill(*unclosed);
  unclosed.reset();
  EXPECT_FALSE(std::filesystem::exists(PathOf("unclosed.sqlite-wal")));
  ASSERT_TRUE(own->Close());
}

// As the engine's state store opens its file: without WAL at open, switched to it after the
// schema is made, and only then given its background checkpoints.
TEST_F(DbTest, TheLogIsCopiedBackInTheBackgroundOnceSwitchedToWal) {
  // The order of the next steps matters: copying back a log means something only in WAL mode, so
  // the switch comes before the checkpoints are asked for. The readers are added after it too,
  // when they no longer block the writer.
  auto d = OpenDb("test.sqlite", {.wal = false, .group_commit = true});
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (b BLOB)"));
  ASSERT_TRUE(d->Exec(bg_, "PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(d->AddReaders(1));
  ASSERT_TRUE(d->CheckpointInBackground(8));
  const std::string row(4000, 'r');
  for (int i = 0; i < 24; ++i) {
    auto s = d->Write(bg_, [&](Conn& c) -> base::Status {
      auto n = c.Run("INSERT INTO t VALUES (?)", Blob{row});
      if (!n) return base::Fail(n.error());
      return {};
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  // A copy runs once the log holds 8 pages, so up to the last 8 pages written may still wait
  // in the log; all before them must be in the file (nothing was copied before the mend).
  const uintmax_t copied_bytes = 24 * 4000 - 8 * 4096;
  auto file_size = [&] { return std::filesystem::file_size(PathOf("test.sqlite")); };
  for (int i = 0; i < 1000 && file_size() < copied_bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(file_size(), copied_bytes) << "the log was not copied back while the file was open";
  EXPECT_EQ(CountOnReader(*d).value_or(-1), 24);
  ASSERT_TRUE(d->Close());
}

// Commits that never pause leave no moment at which the log is copied whole; it must still be
// started over, not grow with every commit.
TEST_F(DbTest, TheLogStartsOverUnderWritesThatNeverPause) {
  auto d = OpenDb("test.sqlite", {.group_commit = true, .background_checkpoint = 16});
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (b BLOB)"));
  // Two such rows do not fit in one 4096-byte page, so each commit needs a new page for its row
  // and the log gains frames every time.
  const std::string row(3000, 'r');
  constexpr int kCommits = 600;  // a page or two each: far past the mark many times over
  for (int i = 0; i < kCommits; ++i) {
    auto s = d->Write(bg_, [&](Conn& c) -> base::Status {
      auto n = c.Run("INSERT INTO t VALUES (?)", Blob{row});
      if (!n) return base::Fail(n.error());
      return {};
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  // Each start over counts in the log's header (big-endian, at byte 12). How far the log grew
  // first depends on how soon the copies ran (1.2-4 MB on a busy machine, against 7.4 MB for a
  // log never started over), so the count is what is tested.
  std::ifstream log(PathOf("test.sqlite-wal"), std::ios::binary);
  // Read while the database is open, as the log is gone after Close. A log shorter than these 16
  // bytes makes the read, and with it the test, fail.
  unsigned char header[16] = {};
  ASSERT_TRUE(log.read(reinterpret_cast<char*>(header), sizeof header));
  // Puts the four bytes together by hand, most significant first, so the result does not depend on
  // the byte order of the machine: 0, 0, 1, 4 gives 1 * 256 + 4 = 260.
  const uint32_t started_over = static_cast<uint32_t>(header[12]) << 24 |
                                static_cast<uint32_t>(header[13]) << 16 |
                                static_cast<uint32_t>(header[14]) << 8 | header[15];
  EXPECT_GE(started_over, 1u);
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), kCommits);
  ASSERT_TRUE(d->Close());
}

TEST_F(DbTest, OpenCreatesFileWithWalForeignKeysAndUserVersion) {
  {
    auto d = OpenDb();
    ASSERT_TRUE(std::filesystem::exists(PathOf("test.sqlite")));
    auto mode = d->WithConnection(bg_, [](Conn& c) -> base::Result<std::string> {
      auto stmt = c.Prepare("PRAGMA journal_mode");
      if (!stmt) return base::Fail(stmt.error());
      if (auto row = stmt->Step(); !row || !*row) return base::Fail("no journal mode");
      return stmt->Text(0);
    });
    EXPECT_EQ(mode.value(), "wal");
    // SQLite keeps this setting per connection and not in the file, so Open has to turn it on each
    // time.
    EXPECT_EQ(Scalar(*d, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(d->UserVersion(bg_).value(), 0);
    ASSERT_TRUE(d->SetUserVersion(bg_, 7));
  }
  // The first object went out of scope, so the 7 can come only from the file, where SQLite stores
  // the user version in the header.
  auto again = OpenDb();
  EXPECT_EQ(again->UserVersion(bg_).value(), 7);
}

// Errors carry a specific kind and also answer to the general kSqlite, so a caller can test for
// either.
TEST_F(DbTest, OpenFailuresHaveKinds) {
  Options no_create;
  no_create.create = false;
  auto missing = Database::Open(PathOf("missing.sqlite"), no_create);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kCantOpen));
  EXPECT_TRUE(missing.error().Is(kSqlite));

  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // Open. SQLite itself looks at a file's content only on first use; the failure must nevertheless
  // come from Open, not from a later query.
  std::ofstream(PathOf("junk.sqlite")) << std::string(4096, 'x');
  auto junk = Database::Open(PathOf("junk.sqlite"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Is(kCorrupt)) << junk.error().Message();
}

TEST_F(DbTest, BindsAndReadsEveryType) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)"));
  // The length is given because the first byte is zero; without it the string would end up empty.
  const std::string blob("\0\1\2\xff", 4);
  auto s = d->WithConnection(bg_, [&](Conn& c) -> base::Status {
    // 1 << 40 does not fit in 32 bits, so a binding or reading that narrowed the value would be
    // noticed.
    auto n = c.Run("INSERT INTO t VALUES (?, ?, ?, ?, ?)", int64_t{1} << 40, 2.5,
                   std::string("héllo"), Blob{blob}, kNull);
    if (!n) return base::Fail(n.error());
    EXPECT_EQ(*n, 1);
    // Conversions: true is stored as 1, the integer 3 becomes 3.0 in the REAL column, an empty
    // optional becomes NULL, and a filled one binds its value.
    n = c.Run("INSERT INTO t VALUES (?, ?, ?, ?, ?)", true, 3, "x", std::optional<std::string>(),
              std::optional<int>(4));
    if (!n) return base::Fail(n.error());
    auto named = c.Prepare("INSERT INTO t (i, s) VALUES (:i, :s)");
    if (!named) return base::Fail(named.error());
    // Bound in the opposite order to the SQL, so the values land right only if they are matched by
    // name.
    named->BindAt(":s", std::string_view("named")).BindAt(":i", size_t{9});
    if (auto r = named->Run(); !r) return base::Fail(r.error());
    EXPECT_EQ(c.LastInsertRowid(), 3);
    return {};
  });
  ASSERT_TRUE(s) << s.error().Message();

  struct Row {
    int64_t i;
    double r;
    std::optional<std::string> s;
    std::string b;
    std::optional<int64_t> n;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  s = d->Read(bg_, [&](Conn& c) -> base::Status {
    auto stmt = c.Prepare("SELECT i, r, s, b, n FROM t ORDER BY rowid");
    if (!stmt) return base::Fail(stmt.error());
    EXPECT_EQ(stmt->ColumnCount(), 5);
    EXPECT_EQ(stmt->ColumnName(3), "b");
    return stmt->Each([&](Statement& st) {
      rows.push_back({st.Get<int64_t>(0), st.Get<double>(1), st.Get<std::optional<std::string>>(2),
                      st.BlobBytes(3), st.Get<std::optional<int64_t>>(4)});
    });
  });
  ASSERT_TRUE(s) << s.error().Message();
  // NULL reads as nullopt only where an optional is asked for. In the third row r and b were never
  // set, and reading them as plain types gives 0.0 and an empty string.
  EXPECT_THAT(rows, ElementsAre(Row{int64_t{1} << 40, 2.5, "héllo", blob, std::nullopt},
                                Row{1, 3.0, "x", "", 4}, Row{9, 0.0, "named", "", std::nullopt}));
}

// An empty string_view has a null data pointer, and SQLite binds a null text pointer as NULL. The
// NOT NULL column would refuse that, so the insert succeeds only if empty text is bound as real
// text.
TEST_F(DbTest, StaticTextBindsAsTextEvenWhenEmpty) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (s TEXT NOT NULL)"));
  // Declared outside the callback so that it outlives the statement it is bound to, whether or not
  // the binding keeps a copy.
  const std::string long_text(100000, 'y');
  auto s = d->Write(bg_, [&](Conn& c) -> base::Status {
    for (std::string_view text : {std::string_view(), std::string_view(long_text)}) {
      auto n = c.Run("INSERT INTO t VALUES (?)", StaticText{text});
      if (!n) return base::Fail(n.error());
    }
    return {};
  });
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::pair<std::string, std::string>> rows;
  s = d->Read(bg_, [&](Conn& c) -> base::Status {
    auto q = c.Query("SELECT typeof(s), s FROM t ORDER BY rowid");
    if (!q) return base::Fail(q.error());
    return q->Each([&](Statement& r) { rows.emplace_back(r.Text(0), r.Text(1)); });
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_THAT(rows, ElementsAre(std::pair<std::string, std::string>("text", ""),
                                std::pair<std::string, std::string>("text", long_text)));
}

// Makes one file with 32768-byte pages and one with the default, then opens each with the other
// setting. The size must stay as made.
TEST_F(DbTest, PageSizeIsOnlyForANewFile) {
  Options large;
  large.page_size = 32768;
  {
    auto made = OpenDb("new.sqlite", large);
    ASSERT_TRUE(made->Exec(bg_, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"));
    EXPECT_EQ(Scalar(*made, "PRAGMA page_size"), 32768);
    auto plain = OpenDb("old.sqlite");
    ASSERT_TRUE(plain->Exec(bg_, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (2)"));
    EXPECT_EQ(Scalar(*plain, "PRAGMA page_size"), 4096);
  }
  // A file keeps the size it was made with, whatever a later opening asks; and so its rows.
  auto made = OpenDb("new.sqlite");
  EXPECT_EQ(Scalar(*made, "PRAGMA page_size"), 32768);
  EXPECT_EQ(Scalar(*made, "SELECT n FROM t"), 1);
  auto old = OpenDb("old.sqlite", large);
  EXPECT_EQ(Scalar(*old, "PRAGMA page_size"), 4096);
  // VACUUM rewrites the whole file and is where SQLite can apply a newly requested page size,
  // though not in WAL mode. The size and the row must come through it unchanged.
  ASSERT_TRUE(old->Exec(bg_, "VACUUM"));
  EXPECT_EQ(Scalar(*old, "PRAGMA page_size"), 4096);
  EXPECT_EQ(Scalar(*old, "SELECT n FROM t"), 2);
}

// The checks run inside one callback on one connection, which still returns success: a rejected
// statement leaves the connection usable for the next.
TEST_F(DbTest, BadBindsAndStatementsAreErrors) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x)"));
  auto s = d->WithConnection(bg_, [&](Conn& c) -> base::Status {
    auto too_many = c.Run("INSERT INTO t VALUES (?)", 1, 2);
    EXPECT_FALSE(too_many);
    EXPECT_TRUE(too_many.error().Is(kSqlite));
    // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can
    // store. It must be refused and not wrapped to a negative number.
    auto too_big = c.Run("INSERT INTO t VALUES (?)", uint64_t{1} << 63);
    EXPECT_FALSE(too_big);
    auto unknown_name = c.Prepare("INSERT INTO t VALUES (:x)");
    // BindAt returns the statement for chaining and so cannot return an error itself; the unknown
    // name is reported by Run.
    EXPECT_FALSE(unknown_name->BindAt(":y", 1).Run());

    auto syntax = c.Prepare("SELEC 1");
    EXPECT_FALSE(syntax);
    EXPECT_THAT(syntax.error().Message(), HasSubstr("syntax error"));
    // Prepare takes exactly one statement. A second one is refused instead of being dropped
    // silently, text with only a comment has none to offer, and a comment after a complete
    // statement is allowed.
    EXPECT_FALSE(c.Prepare("SELECT 1; SELECT 2"));
    EXPECT_FALSE(c.Prepare("  -- nothing\n"));
    EXPECT_TRUE(c.Prepare("SELECT 1; -- a note\n"));
    return {};
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), 0);
}

TEST_F(DbTest, ExecRunsScriptsAndStopsAtTheFirstError) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_,
                      "CREATE TABLE a (x); -- first\n"
                      "INSERT INTO a VALUES (1);\n"
                      "INSERT INTO a VALUES (2);\n"));
  EXPECT_EQ(Scalar(*d, "SELECT sum(x) FROM a"), 3);
  auto s = d->Exec(
      bg_, "INSERT INTO a VALUES (3); INSERT INTO nowhere VALUES (1); INSERT INTO a VALUES (4);");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("no such table: nowhere"));
  // 1 + 2 + 3 = 6: the insert before the error stays, as the script is not wrapped in a
  // transaction, and the one after it never ran. A sum of 3 would mean a rollback, 10 that the
  // script went on.
  EXPECT_EQ(Scalar(*d, "SELECT sum(x) FROM a"), 6);
}

// Each way of ending a transaction inserts its own number: 2 for a returned failure, 3 for an
// exception, 4 for an early return, 5 for one left open. Only 1 and 6 are committed, so the final
// list shows which path went wrong.
TEST_F(DbTest, TransactionsCommitOnSuccessAndRollBackOtherwise) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x INTEGER)"));
  auto insert = [](Conn& c, int x) -> base::Status {
    auto n = c.Run("INSERT INTO t VALUES (?)", x);
    if (!n) return base::Fail(n.error());
    return {};
  };

  ASSERT_TRUE(d->Write(bg_, [&](Conn& c) { return insert(c, 1); }));

  auto failed = d->Write(bg_, [&](Conn& c) -> base::Status {
    if (auto s = insert(c, 2); !s) return s;
    return base::Fail("changed my mind");
  });
  EXPECT_EQ(failed.error().Message(), "changed my mind");

  // The exception has to reach the caller unchanged, after the transaction has been rolled back
  // and the connection given back for the writes that follow.
  EXPECT_THROW(d->Write(bg_,
                        [&](Conn& c) -> base::Status {
                          if (auto s = insert(c, 3); !s) return s;
                          throw std::runtime_error("boom");
                        }),
               std::runtime_error);

  // A Transaction object rolls back when left without Commit (an early return).
  auto early = d->WithConnection(bg_, [&](Conn& c) -> base::Result<int> {
    // The callback returns 42 as a success, yet the row is lost: WithConnection does not commit
    // for the caller, and tx is destroyed without Commit.
    auto tx = c.Begin(TxMode::kImmediate);
    if (!tx) return base::Fail(tx.error());
    if (auto s = insert(c, 4); !s) return base::Fail(s.error());
    return 42;
  });
  EXPECT_EQ(early.value(), 42);

  // A transaction begun by hand and left open is rolled back when the connection is given back.
  ASSERT_TRUE(d->Exec(bg_, "BEGIN; INSERT INTO t VALUES (5);"));

  auto value = d->Write(bg_, [&](Conn& c) -> base::Result<int> {
    if (auto s = insert(c, 6); !s) return base::Fail(s.error());
    return 6;
  });
  EXPECT_EQ(value.value(), 6);

  auto all = d->Read(bg_, [](Conn& c) -> base::Result<std::string> {
    auto stmt = c.Prepare("SELECT group_concat(x, ',') FROM (SELECT x FROM t ORDER BY x)");
    if (!stmt) return base::Fail(stmt.error());
    if (auto row = stmt->Step(); !row) return base::Fail(row.error());
    return stmt->Text(0);
  });
  EXPECT_EQ(all.value(), "1,6");
}

TEST_F(DbTest, NestedUseIsRefused) {
  auto d = OpenDb();
  auto s = d->Write(bg_, [&](Conn& c) -> base::Status {
    // Write has already begun a transaction on this connection, and SQLite has no nested BEGIN.
    // The refusal has its own kind instead of a plain SQLite error.
    auto inner = c.Begin(TxMode::kDeferred);
    EXPECT_FALSE(inner);
    EXPECT_TRUE(inner.error().Is(kNestedUse));
    auto again = d->WithConnection(bg_, [](Conn&) -> base::Status { return {}; });
    EXPECT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kNestedUse));
    auto write = d->Write(bg_, [](Conn&) -> base::Status { return {}; });
    EXPECT_TRUE(write.error().Is(kNestedUse));
    return {};
  });
  EXPECT_TRUE(s) << s.error().Message();
  // The refused calls inside must not have left the connection marked as in use.
  EXPECT_TRUE(d->Write(bg_, [](Conn&) -> base::Status { return {}; }));
}

TEST_F(DbTest, ConstraintViolationsHaveKinds) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_,
                      "CREATE TABLE parent (id TEXT PRIMARY KEY);"
                      "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id TEXT NOT NULL "
                      "  REFERENCES parent (id) ON DELETE CASCADE, n INTEGER CHECK (n >= 0),"
                      "  u TEXT UNIQUE);"
                      "INSERT INTO parent VALUES ('p');"
                      "INSERT INTO child VALUES (1, 'p', 0, 'a');"));
  // Every insert is refused, so id 2 can be used again in each case and no case affects the next.
  // A duplicate primary key is reported as the same kind as a duplicate in a UNIQUE column.
  struct Case {
    std::string_view sql;
    const base::ErrorKind* kind;
  };
  const Case cases[] = {
      {"INSERT INTO child VALUES (2, 'missing', 0, 'b')", &kForeignKeyViolation},
      {"INSERT INTO child VALUES (2, NULL, 0, 'b')", &kNotNullViolation},
      {"INSERT INTO child VALUES (2, 'p', -1, 'b')", &kCheckViolation},
      {"INSERT INTO child VALUES (2, 'p', 0, 'a')", &kUniqueViolation},
      {"INSERT INTO parent VALUES ('p')", &kUniqueViolation},
  };
  for (const Case& c : cases) {
    auto s = d->Exec(bg_, c.sql);
    ASSERT_FALSE(s) << c.sql;
    EXPECT_TRUE(s.error().Is(*c.kind)) << c.sql << ": " << s.error().Message();
    EXPECT_TRUE(s.error().Is(kConstraint)) << c.sql;
    EXPECT_TRUE(s.error().Is(kSqlite)) << c.sql;
    EXPECT_FALSE(s.error().Is(kBusy)) << c.sql;
  }
  // Deleting the parent removes the child row through ON DELETE CASCADE, which SQLite does only
  // when foreign keys are enforced.
  ASSERT_TRUE(d->Exec(bg_, "DELETE FROM parent"));
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM child"), 0);  // the cascade ran
}

// Registers started(): it reports, once, that the statement calling it is running.
struct StartSignal {
  std::mutex mu;  // guards started
  std::condition_variable cv;
  bool started = false;

  // Hands SQLite the address of this object, so it must stay in place until no statement calling
  // started() can run. The tests ensure this by joining the running thread before the signal goes
  // out of scope.
  void Install(Conn& c) {
    sqlite3_create_function(
        c.raw(), "started", 0, SQLITE_UTF8, this,
        [](sqlite3_context* fctx, int, sqlite3_value**) {
          auto* self = static_cast<StartSignal*>(sqlite3_user_data(fctx));
          {
            std::lock_guard lock(self->mu);
            self->started = true;
          }
          self->cv.notify_all();
          sqlite3_result_int(fctx, 1);
        },
        nullptr, nullptr);
  }
  // The flag is kept as well as notified, so a query that started before this call is not missed.
  void WaitStarted() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return started; });
  }
};

// Never ends by itself.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM c) "
    "SELECT count(*) FROM c";

TEST_F(DbTest, CancelInterruptsARunningQuery) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x)"));
  StartSignal signal;
  auto [ctx, cancel] = base::WithCancel(bg_);
  base::Result<int64_t> result = 0;
  // ctx = ctx gives the thread its own copy of the structured binding. The result is stored by
  // reference and read only after the join.
  std::thread runner([&, ctx = ctx] {
    result = d->Write(ctx, [&](Conn& c) -> base::Result<int64_t> {
      signal.Install(c);
      // Inserted before the endless query so that there is something to undo: the count of 0 at
      // the end shows that the interruption rolled back the whole transaction.
      if (auto n = c.Run("INSERT INTO t VALUES (1)"); !n) return base::Fail(n.error());
      auto stmt = c.Prepare(kEndless);
      if (!stmt) return base::Fail(stmt.error());
      auto row = stmt->Step();
      if (!row) return base::Fail(row.error());
      return stmt->Int64(0);
    });
  });
  // Cancelling earlier could end the write before the query began, which would test the check at
  // the start and not the interruption of a running statement.
  signal.WaitStarted();
  cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::kCanceled)) << result.error().Message();
  // The insert went with the transaction, and the connection serves the next caller.
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), 0);
}

TEST_F(DbTest, DeadlineInterruptsARunningScript) {
  auto d = OpenDb();
  // The deadline is measured on the fake clock, so thirty seconds pass in the single Advance below
  // and the test never waits for them.
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithTimeout(base::WithClock(bg_, clock), std::chrono::seconds(30));
  StartSignal signal;
  base::Status result;
  std::thread runner([&, ctx = ctx] {
    result = d->WithConnection(ctx, [&](Conn& c) {
      signal.Install(c);
      return c.Exec(std::string(kEndless) + ";");
    });
  });
  signal.WaitStarted();
  clock->Advance(std::chrono::seconds(30));
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::kDeadlineExceeded)) << result.error().Message();
  // Called only after the result is checked, so the cancellation cannot be what ended the script.
  cancel();
  EXPECT_EQ(Scalar(*d, "SELECT 5"), 5);
}

TEST_F(DbTest, EndedContextRunsNothingAndCommitsNothing) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x)"));
  auto [ended, cancel_ended] = base::WithCancel(bg_);
  cancel_ended();
  auto s = d->Exec(ended, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(s.error().Is(base::kCanceled));

  // Cancelled after the statements ran but before the commit: rolled back.
  auto [ctx, cancel] = base::WithCancel(bg_);
  s = d->Write(ctx, [&](Conn& c) -> base::Status {
    if (auto n = c.Run("INSERT INTO t VALUES (2)"); !n) return base::Fail(n.error());
    // The callback still returns success. The context therefore has to be looked at once more
    // between the callback and the commit, or the row would be kept.
    cancel();
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kCanceled));
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), 0);
}

// The holder keeps the connection until done is counted down, which happens only after the waiter
// has been joined. The waiter can thus end only through its context, whether cancel comes before
// or during its wait.
TEST_F(DbTest, WaitingForTheConnectionEndsWithTheContext) {
  auto d = OpenDb();
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    (void)d->WithConnection(bg_, [&](Conn&) -> base::Status {
      held.count_down();
      done.wait();
      return {};
    });
  });
  held.wait();
  auto [ctx, cancel] = base::WithCancel(bg_);
  base::Status waited;
  std::thread waiter([&, ctx = ctx] {
    waited = d->WithConnection(ctx, [](Conn&) -> base::Status { return {}; });
  });
  cancel();
  waiter.join();
  done.count_down();
  holder.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::kCanceled));
}

TEST_F(DbTest, ConcurrentWritersAreSerialized) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)"));
  constexpr int kThreads = 8;
  constexpr int kIncrements = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        // Read, then write what was read plus one: lost updates if two ever interleave.
        auto s = d->Write(bg_, [](Conn& c) -> base::Status {
          auto read = c.Prepare("SELECT n FROM counter");
          if (!read) return base::Fail(read.error());
          auto row = read->Step();
          if (!row) return base::Fail(row.error());
          int64_t n = read->Int64(0);
          // The value is copied out first, since a reset statement no longer has a row. Resetting
          // ends the SELECT before the table it reads is updated.
          read->Reset();
          auto w = c.Run("UPDATE counter SET n = ?", n + 1);
          if (!w) return base::Fail(w.error());
          return {};
        });
        if (!s) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 * 40 = 320. Two writes that both read the same n would store the same n + 1, and the total
  // would fall short by one.
  EXPECT_EQ(Scalar(*d, "SELECT n FROM counter"), kThreads * kIncrements);
}

TEST_F(DbTest, LockHeldByAnotherConnectionIsBusy) {
  Options quick;
  quick.busy_timeout = std::chrono::milliseconds(20);
  // Two separate Database objects on one file: neither knows of the other, so what stands between
  // them is SQLite's file lock and not the queue inside one object.
  auto a = OpenDb("shared.sqlite", quick);
  auto b = OpenDb("shared.sqlite", quick);
  ASSERT_TRUE(a->Exec(bg_, "CREATE TABLE t (x)"));
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    (void)a->Write(bg_, [&](Conn& c) -> base::Status {
      auto n = c.Run("INSERT INTO t VALUES (1)");
      // Counted down before the insert's result is examined; returning first on an error would
      // leave the main thread waiting forever.
      held.count_down();
      done.wait();
      if (!n) return base::Fail(n.error());
      return {};
    });
  });
  held.wait();
  // The callback does nothing, so the busy error shows that Write takes the write lock at the
  // start of the transaction, before the caller's code runs.
  auto s = b->Write(bg_, [](Conn&) -> base::Status { return {}; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kBusy)) << s.error().Message();
  // Readers go on beside the writer.
  EXPECT_EQ(Scalar(*b, "SELECT count(*) FROM t"), 0);

  // A long busy wait ends with the context.
  auto c = OpenDb("shared.sqlite");
  auto clock = std::make_shared<base::FakeClock>();
  auto [ctx, cancel] = base::WithTimeout(base::WithClock(bg_, clock), std::chrono::seconds(1));
  base::Status waited;
  std::thread waiter(
      [&, ctx = ctx] { waited = c->Write(ctx, [](Conn&) -> base::Status { return {}; }); });
  // The outcome is the same whether the clock moves before the waiter asks or while it waits. It
  // is joined before the holder is released, so the lock cannot become free in between.
  clock->Advance(std::chrono::seconds(1));
  waiter.join();
  done.count_down();
  holder.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::kDeadlineExceeded)) << waited.error().Message();
  EXPECT_EQ(Scalar(*b, "SELECT count(*) FROM t"), 1);
}

TEST_F(DbTest, StatementCacheReusesAndAllowsTheSameSqlNested) {
  Options small;
  small.statement_cache = 2;
  auto d = OpenDb("cache.sqlite", small);
  ASSERT_TRUE(d->Exec(bg_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
  auto s = d->WithConnection(bg_, [](Conn& c) -> base::Status {
    sqlite3_stmt* first;
    {
      auto stmt = c.Prepare("SELECT x FROM t WHERE x > ?");
      first = stmt->raw();
    }
    {
      auto stmt = c.Prepare("SELECT x FROM t WHERE x > ?");
      // The same underlying statement pointer shows that the first one was kept and handed out
      // again rather than compiled anew.
      EXPECT_EQ(stmt->raw(), first);
      // Bindings are cleared when a statement is given back.
      auto row = stmt->Step();
      // An unbound parameter is NULL, and x > NULL is true for no row, so the query must come back
      // empty although the table has three.
      EXPECT_TRUE(row && !*row);
    }
    // The same text while it is in use: a second statement, rows of both intact.
    auto outer = c.Query("SELECT x FROM t WHERE x > ? ORDER BY x", 0);
    std::vector<std::pair<int64_t, int64_t>> pairs;
    auto each = outer->Each([&](Statement& o) -> base::Status {
      // Runs the same SQL while the outer statement is between two rows. Sharing one statement
      // would rebind and reset the outer loop. The pairs are 1 with 2 and 3, then 2 with 3; for 3
      // nothing is greater.
      auto inner = c.Query("SELECT x FROM t WHERE x > ? ORDER BY x", o.Int64(0));
      if (!inner) return base::Fail(inner.error());
      return inner->Each([&](Statement& i) { pairs.emplace_back(o.Int64(0), i.Int64(0)); });
    });
    if (!each) return each;
    EXPECT_THAT(pairs,
                ElementsAre(std::pair<int64_t, int64_t>{1, 2}, std::pair<int64_t, int64_t>{1, 3},
                            std::pair<int64_t, int64_t>{2, 3}));
    // More texts than the cache holds.
    for (int i = 0; i < 10; ++i) {
      // The number is part of the text, so these are ten different statements for a cache of two.
      // Entries have to be dropped along the way; all ten inserts must still work, giving 3 + 10 =
      // 13 rows.
      auto n = c.Run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
      if (!n) return base::Fail(n.error());
    }
    return {};
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM t"), 13);
}

TEST_F(DbTest, FullTextSearchWithFts5) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_,
                      "CREATE VIRTUAL TABLE pages USING fts5(body, "
                      "  tokenize = 'unicode61 remove_diacritics 2');"
                      "INSERT INTO pages (rowid, body) VALUES"
                      "  (1, 'La città di Perù'),"
                      "  (2, 'Fattura per la città, la città, la città'),"
                      "  (3, 'Nothing to see');"));
  auto hits = d->Read(bg_, [](Conn& c) -> base::Result<std::vector<int64_t>> {
    auto stmt =
        c.Query("SELECT rowid FROM pages WHERE pages MATCH ? ORDER BY bm25(pages)", "citta");
    if (!stmt) return base::Fail(stmt.error());
    std::vector<int64_t> ids;
    if (auto s = stmt->Each([&](Statement& st) { ids.push_back(st.Int64(0)); }); !s) {
      return base::Fail(s.error());
    }
    return ids;
  });
  ASSERT_TRUE(hits) << hits.error().Message();
  // The unaccented search word matches because the tokenizer strips accents from the text. bm25
  // gives better matches smaller values, so ascending order puts row 2, with three occurrences,
  // before row 1 with one.
  EXPECT_THAT(*hits, ElementsAre(2, 1));
  EXPECT_EQ(Scalar(*d, "SELECT json_array_length(json_array(1, 2, 3))"), 3);
}

TEST_F(DbTest, CloseEndsEveryLaterUse) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Close());
  auto s = d->Exec(bg_, "SELECT 1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kClosed));
}

// ---- migrations ----

class MigrateTest : public DbTest {
 protected:
  // Gives back what Migrate returns, which is the user version found before the steps ran: 0 for a
  // new file, and the number of steps when there was nothing to do.
  base::Result<int> Run(Database& d, std::span<const Migration> steps,
                        const MigrateOptions& options = {}) {
    return d.WithConnection(bg_, [&](Conn& c) { return Migrate(c, steps, options); });
  }
  // Whether the query yields a row is the answer. A failed query also reads as false.
  bool HasTable(Database& d, const std::string& name) {
    auto r = d.WithConnection(bg_, [&](Conn& c) -> base::Result<bool> {
      auto stmt = c.Query("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", name);
      if (!stmt) return base::Fail(stmt.error());
      return stmt->Step();
    });
    return r.value_or(false);
  }
};

// The user version is the index of the next step to run. Steps can be SQL text or a function; the
// counter in the second step proves that it runs exactly once over three calls.
TEST_F(MigrateTest, RunsTheStepsFromTheUserVersionOnce) {
  int second_runs = 0;
  const Migration steps[] = {
      {"CREATE TABLE a (x); INSERT INTO a VALUES (1);", nullptr},
      {"", [&](Conn& c) -> base::Status {
         ++second_runs;
         return c.Exec("ALTER TABLE a ADD COLUMN y TEXT NOT NULL DEFAULT ''");
       }}};
  {
    auto d = OpenDb();
    EXPECT_EQ(Run(*d, std::span(steps).first(1)).value(), 0);
    EXPECT_EQ(d->UserVersion(bg_).value(), 1);
  }
  auto d = OpenDb();
  // The file is at version 1, so the run begins with the second step. Repeating the first would
  // fail because table a exists.
  EXPECT_EQ(Run(*d, steps).value(), 1);
  EXPECT_EQ(second_runs, 1);
  EXPECT_EQ(d->UserVersion(bg_).value(), 2);
  EXPECT_EQ(Run(*d, steps).value(), 2);
  EXPECT_EQ(second_runs, 1);
  EXPECT_EQ(Scalar(*d, "SELECT count(y) FROM a"), 1);
}

TEST_F(MigrateTest, FailingStepLeavesTheFileAsItWas) {
  auto d = OpenDb();
  const Migration steps[] = {{"CREATE TABLE a (x);", nullptr},
                             {"CREATE TABLE b (x); INSERT INTO nowhere VALUES (1);", nullptr}};
  auto r = Run(*d, steps);
  ASSERT_FALSE(r);
  // Steps are numbered from 0, so this names the second one. The first step had succeeded, yet its
  // table and the version must be gone too, since the whole run is undone together.
  EXPECT_THAT(r.error().Message(), HasSubstr("migration 1: no such table: nowhere"));
  EXPECT_EQ(d->UserVersion(bg_).value(), 0);
  EXPECT_FALSE(HasTable(*d, "a"));
  EXPECT_FALSE(HasTable(*d, "b"));
}

// Version 5 with only one known step means the file was brought further than this list can
// describe. Running step 0 on it would be wrong, so nothing may be touched.
TEST_F(MigrateTest, NewerVersionIsRefusedUntouched) {
  auto d = OpenDb();
  ASSERT_TRUE(d->SetUserVersion(bg_, 5));
  const Migration steps[] = {{"CREATE TABLE a (x);", nullptr}};
  auto r = Run(*d, steps);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNewerVersion));
  EXPECT_THAT(r.error().Message(), HasSubstr("5"));
  EXPECT_EQ(d->UserVersion(bg_).value(), 5);
  EXPECT_FALSE(HasTable(*d, "a"));
}

TEST_F(MigrateTest, TablesRebuiltWithForeignKeysOffAndCheckedAfter) {
  auto d = OpenDb();
  ASSERT_TRUE(d->Exec(bg_,
                      "CREATE TABLE p (id TEXT PRIMARY KEY);"
                      "CREATE TABLE c (p_id TEXT REFERENCES p (id));"
                      "INSERT INTO p VALUES ('1'); INSERT INTO c VALUES ('1');"));
  MigrateOptions fk_off;
  // With enforcement on, dropping p deletes its rows first and trips over the reference from c.
  // SQLite ignores a change of this setting inside a transaction, so it has to be switched around
  // the migration and not by a step.
  fk_off.foreign_keys_off = true;
  // Rebuilding the referenced table drops it while rows still point at it.
  const Migration rebuild[] = {
      {"CREATE TABLE p_v1 (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
       "INSERT INTO p_v1 (id) SELECT id FROM p; DROP TABLE p; ALTER TABLE p_v1 RENAME TO p;",
       nullptr}};
  ASSERT_TRUE(Run(*d, rebuild, fk_off));
  EXPECT_EQ(Scalar(*d, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM c JOIN p ON p.id = c.p_id"), 1);

  // The rebuild is already done and the file is at version 1, so only the DELETE runs. It succeeds
  // with enforcement off and leaves the row in c without a parent, which the check before the
  // commit has to find.
  const Migration breaking[] = {rebuild[0], {"DELETE FROM p;", nullptr}};
  auto r = Run(*d, breaking, fk_off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kForeignKeyViolation)) << r.error().Message();
  EXPECT_EQ(Scalar(*d, "SELECT count(*) FROM p"), 1);
  EXPECT_EQ(d->UserVersion(bg_).value(), 1);
  // Enforcement must come back after a failed run as well, or later callers on this connection
  // would go on without it.
  EXPECT_EQ(Scalar(*d, "PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace ostrel::db
