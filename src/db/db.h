// SQLite through a small RAII layer: one connection behind a lock, prepared statements with a
// cache, transactions that roll back on every way out but a successful commit, and statements
// interrupted when the caller's context ends.
//
//   auto db = db::Database::Open(path);
//   base::Status s = (*db)->Write(ctx, [&](db::Conn& c) -> base::Status {
//     auto n = c.Run("UPDATE t SET n = n + 1 WHERE id = ?", id);
//     if (!n) return base::Fail(n.error());
//     return {};
//   });
//
// A Conn, and every Statement made from it, is valid only inside the call that handed it out.
#pragma once

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::db {

// Every error that SQLite reports has kind kSqlite, and the more precise kinds below where they
// apply (a unique violation Is kUniqueViolation, kConstraint and kSqlite).
inline constexpr base::ErrorKind kSqlite{"sqlite error"};
inline constexpr base::ErrorKind kBusy{"database is locked"};
inline constexpr base::ErrorKind kConstraint{"constraint failed"};
inline constexpr base::ErrorKind kUniqueViolation{"unique constraint failed"};
inline constexpr base::ErrorKind kForeignKeyViolation{"foreign key constraint failed"};
inline constexpr base::ErrorKind kNotNullViolation{"not null constraint failed"};
inline constexpr base::ErrorKind kCheckViolation{"check constraint failed"};
inline constexpr base::ErrorKind kCorrupt{"database disk image is malformed"};
inline constexpr base::ErrorKind kReadOnly{"attempt to write a readonly database"};
inline constexpr base::ErrorKind kFull{"database or disk is full"};
inline constexpr base::ErrorKind kCantOpen{"unable to open database file"};
// A statement interrupted while its context was still running.
inline constexpr base::ErrorKind kInterrupted{"interrupted"};
// Errors of this layer.
inline constexpr base::ErrorKind kNestedUse{"nested use of the database connection"};
inline constexpr base::ErrorKind kClosed{"database is closed"};
inline constexpr base::ErrorKind kNewerVersion{"database is of a newer version"};

// The error for a SQLite result code (primary or extended) and its message.
base::Error SqliteError(int code, std::string message);

struct Options {
  // Create the file when it is missing.
  bool create = true;
  bool read_only = false;
  bool foreign_keys = true;
  // Journal mode WAL (not for in-memory databases).
  bool wal = true;
  // The file and its journals readable and writable by their owner only (0600), whatever the
  // process's file-creation mask; files an earlier run left more open are narrowed.
  bool owner_only = true;
  // How long a statement waits for a lock held by another connection.
  std::chrono::milliseconds busy_timeout{5000};
  // The page size of a file made by this opening (a power of two from 512 to 65536); a file
  // that holds pages already keeps its own. 0: SQLite's default.
  int page_size = 0;
  // Prepared statements kept for reuse, by SQL text.
  size_t statement_cache = 64;
  // Commit the writes that wait at the same moment together (see Database::Write).
  bool group_commit = false;
  // Read-only connections beside the one that writes, for Read: in WAL mode a read then runs
  // beside a write instead of waiting for it. 0: Read uses the one connection. Only for a
  // file in WAL mode.
  size_t readers = 0;
  // In WAL mode, the log is copied back into the database by a connection of its own on a
  // thread of its own once it holds this many pages, instead of by the commit that crossed
  // SQLite's own mark: no commit waits for a checkpoint. 0: SQLite's own checkpoints.
  size_t background_checkpoint = 0;
};

// A BLOB to bind.
struct Blob {
  std::string_view bytes;
};

// Text to bind without a copy, for long text that stays alive and unchanged until the
// statement is given back (such as a batch's pages, held until it commits).
struct StaticText {
  std::string_view text;
};

// A NULL to bind.
struct Null {};
inline constexpr Null kNull;

class Conn;
class Database;

namespace detail {
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Looks up the statement cache by a view of the SQL text, without copying it.
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};

// The statements that begin and end transactions.
enum class Control { kBegin, kBeginImmediate, kCommit, kRollback };
inline constexpr size_t kControls = 4;

// A statement kept by the connection for reuse.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  std::list<std::string>::iterator lru;
};
}  // namespace detail

// A prepared statement borrowed from its connection; reset and given back when destroyed.
// Parameters count from 1, columns from 0. A bind that fails is reported by the next Step.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds args to parameters 1, 2, ...
  template <typename... A>
  Statement& Bind(const A&... args) {
    int i = 1;
    (BindAt(i++, args), ...);
    return *this;
  }
  template <typename T>
  Statement& BindAt(int index, const T& value);
  // A named parameter such as ":id".
  template <typename T>
  Statement& BindAt(const char* name, const T& value) {
    int index = sqlite3_bind_parameter_index(stmt_, name);
    if (index == 0) {
      NoteBindError(SQLITE_RANGE);
      return *this;
    }
    return BindAt(index, value);
  }

  // The next row: true when there is one, false when the statement is done. A done statement
  // is reset (its bindings kept), so it can run again.
  base::Result<bool> Step();
  // Steps until done, ignoring rows; the number of rows changed.
  base::Result<int64_t> Run();
  // Calls fn for every row; fn returns void or base::Status (a failure stops and is returned).
  template <typename F>
  base::Status Each(F&& fn);
  // Back to before the first row, bindings kept.
  void Reset();

  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  std::string_view ColumnName(int col) const;
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  int Int(int col) const { return sqlite3_column_int(stmt_, col); }
  bool Bool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }
  double Double(int col) const { return sqlite3_column_double(stmt_, col); }
  // Valid until the next Step, Reset or column read of another type.
  std::string_view TextView(int col) const;
  std::string Text(int col) const { return std::string(TextView(col)); }
  std::string_view BlobView(int col) const;
  std::string BlobBytes(int col) const { return std::string(BlobView(col)); }
  // Typed read: int64_t, int, bool, double, std::string, or std::optional of one (NULL: none).
  template <typename T>
  T Get(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Conn;
  Statement(Conn* conn, sqlite3_stmt* stmt, detail::CachedStatement* entry)
      : conn_(conn), stmt_(stmt), entry_(entry) {}
  void NoteBindError(int rc);
  void Release();

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  detail::CachedStatement* entry_ = nullptr;  // null: not cached, finalized when released
  int bind_error_ = SQLITE_OK;
};

enum class TxMode {
  kDeferred,   // BEGIN: for reads; takes locks as statements need them
  kImmediate,  // BEGIN IMMEDIATE: for writes; takes the write lock at once
};

// An open transaction; rolled back when destroyed uncommitted.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { (void)Rollback(); }

  // Commits; on failure (or when the context has ended) rolls back and returns the error.
  base::Status Commit();
  // Rolls back; a no-op once committed or rolled back.
  base::Status Rollback();

 private:
  friend class Conn;
  explicit Transaction(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

// The connection, held by one caller at a time (see Database::WithConnection).
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const base::Context& context() const { return ctx_; }

  // Runs a script of statements without parameters, in order.
  base::Status Exec(std::string_view script);
  // A prepared statement for one SQL statement, from the cache when it was prepared before.
  base::Result<Statement> Prepare(std::string_view sql);
  // Prepares and binds; the caller steps.
  template <typename... A>
  base::Result<Statement> Query(std::string_view sql, const A&... args) {
    auto stmt = Prepare(sql);
    if (stmt) stmt->Bind(args...);
    return stmt;
  }
  // Runs one statement with arguments; the number of rows changed.
  template <typename... A>
  base::Result<int64_t> Run(std::string_view sql, const A&... args) {
    auto stmt = Query(sql, args...);
    if (!stmt) return base::Fail(stmt.error());
    return stmt->Run();
  }

  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  base::Result<int> UserVersion();
  base::Status SetUserVersion(int version);

  // Begins a transaction; refused with kNestedUse while one is open.
  base::Result<Transaction> Begin(TxMode mode);
  // Runs fn(Conn&) in a transaction: committed when fn succeeds, rolled back when it fails,
  // throws, or the context ends. fn returns base::Status or base::Result<T>.
  template <typename F>
  auto Transact(TxMode mode, F&& fn) -> std::invoke_result_t<F&, Conn&>;

  sqlite3* raw() const { return db_; }

 private:
  friend class Database;
  friend class Statement;
  friend class Transaction;
  Conn(Database* database, sqlite3* db, const base::Context& ctx)
      : database_(database), db_(db), ctx_(ctx) {}

  // The error for a failed call: the context's error when it has ended, else SQLite's.
  base::Error ErrorFor(int rc) const;
  // Runs BEGIN/COMMIT/ROLLBACK, which are never refused for an ended context.
  base::Status Control(detail::Control control);
  void GiveBack(sqlite3_stmt* stmt, detail::CachedStatement* entry);

  Database* database_;
  sqlite3* db_;
  const base::Context& ctx_;
};

// One SQLite database: a connection behind a lock.
class Database {
 public:
  static base::Result<std::shared_ptr<Database>> Open(const std::string& path,
                                                      const Options& options = {});
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs fn(Conn&) holding the connection, so its statements run in turn with no one else's
  // between them. Waits for the connection as long as ctx runs; a statement under way when ctx
  // ends is interrupted and the call gets ctx's error. Calling it again from inside fn, on the
  // same thread, is refused with kNestedUse. fn returns base::Status or base::Result<T>.
  template <typename F>
  auto WithConnection(const base::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&>;

  // fn in a BEGIN IMMEDIATE transaction. With Options::group_commit, the writes that wait for
  // the connection at the same moment share one transaction and one commit, each in a
  // savepoint of its own: a failing fn undoes only its own writes, and every call returns once
  // the commit that holds its writes is done (or failed, which fails them all). The writes that
  // come while a group runs its statements join it before its commit.
  //
  // `placed`, when given, is called once the write holds its place (fn may be running already):
  // a write begun after that commits with it or after it. It must not use the database.
  template <typename F>
  auto Write(const base::Context& ctx, F&& fn, const std::function<void()>& placed = {})
      -> std::invoke_result_t<F&, Conn&>;
  // fn in a deferred transaction, so its reads see one snapshot (of what was committed when it
  // began): on a reader connection when the options have them, else on the one connection.
  template <typename F>
  auto Read(const base::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&>;

  base::Status Exec(const base::Context& ctx, std::string_view script);
  base::Result<int> UserVersion(const base::Context& ctx);
  base::Status SetUserVersion(const base::Context& ctx, int version);

  // Opens n more readers (see Options::readers) on a file already in WAL mode; for a database
  // that was made before the file could be switched. Call before the database is shared.
  base::Status AddReaders(size_t n);

  // SQLite's own mark for a checkpoint, in pages of log.
  static constexpr size_t kCheckpointPages = 1000;
  // Starts the background checkpoints (see Options::background_checkpoint) on a file already
  // in WAL mode, after `pages` pages of log. Call before the database is shared.
  base::Status CheckpointInBackground(size_t pages);

  // Waits for the connection and closes it; later calls fail with kClosed.
  base::Status Close();

  const std::string& path() const { return path_; }

  // Grows each time a use of the writing connection that committed a write ends: when the
  // value read before a Read began is still the value, every write that returned since was
  // seen by that read. For keeping what a read made until the next write. Close grows it too.
  uint64_t WritesEnded() const { return writes_ended_.load(); }

 private:
  friend class Conn;
  friend class Statement;
  Database(std::string path, const Options& options) : path_(std::move(path)), options_(options) {}
  // One write waiting for a group commit; it lives on its caller's stack until `done`.
  struct GroupWrite {
    const base::Context* ctx;
    std::function<base::Status(Conn&)> run;
    std::optional<base::Error> error;  // the commit's, or the context's
    bool done = false;
  };
  // Queues `w`, calls `placed`, and returns once it is done: run by this thread as the leader
  // of a batch, or by another leader.
  void GroupWriteAndWait(GroupWrite& w, const std::function<void()>& placed);
  void RunGroup(std::vector<GroupWrite*>& batch);

  // An idle reader for ctx; the error when ctx ends first, the database is closed, or this
  // thread holds a connection of it already.
  base::Result<std::shared_ptr<Database>> TakeReader(const base::Context& ctx);
  void GiveReader(std::shared_ptr<Database> reader);
  // Takes the connection for ctx; the error when ctx ends first, it is closed, or this thread
  // holds it already.
  base::Status Acquire(const base::Context& ctx);
  void Release();
  // Runs one of the transaction statements, each prepared once and kept for the connection's
  // life; the SQLite result code.
  int RunControl(detail::Control control);
  static int BusyHandler(void* self, int count);
  static int WalHook(void* self, sqlite3* db, const char* name, int pages);
  void Checkpoints();
  void StopCheckpoints();
  static int ProgressHandler(void* self);
  static int CommitHook(void* self);
  void FinalizeStatements();

  const std::string path_;
  const Options options_;
  sqlite3* db_ = nullptr;
  std::atomic<uint64_t> writes_ended_{0};

  std::mutex group_mu_;  // guards group_queue_, group_leading_, and each queued write's done
  std::condition_variable group_cv_;
  std::vector<GroupWrite*> group_queue_;
  bool group_leading_ = false;

  // The background checkpoints: the writer's commits wake the thread, which copies the log
  // back on a connection of its own.
  struct Checkpointer {
    std::shared_ptr<Database> db;
    size_t pages = 0;
    std::mutex mu;  // guards due, stop, copied
    std::condition_variable cv;
    bool due = false;
    bool stop = false;
    // The pages of log the last checkpoint found; a shorter log since was started over.
    size_t copied = 0;
    std::thread thread;
  };
  std::unique_ptr<Checkpointer> checkpointer_;

  // The readers, made at open and kept to the end; the idle ones wait in idle_readers_.
  std::vector<std::shared_ptr<Database>> readers_;
  std::mutex readers_mu_;  // guards idle_readers_, reading_, readers_closed_
  std::condition_variable readers_cv_;
  std::vector<std::shared_ptr<Database>> idle_readers_;
  std::vector<std::thread::id> reading_;  // the threads that hold a reader
  bool readers_closed_ = false;

  std::mutex conn_mu_;  // guards held_, holder_, closed_
  std::condition_variable conn_cv_;
  bool held_ = false;
  std::thread::id holder_;
  bool closed_ = false;

  // Interruption of the holder's statements, from the thread that ends its context.
  std::mutex interrupt_mu_;  // guards generation_, interrupt_cv_ waits
  std::condition_variable interrupt_cv_;
  uint64_t generation_ = 0;
  std::atomic<bool> interrupted_{false};
  // Touched only by the holder's thread.
  const base::Context* holder_ctx_ = nullptr;
  base::Subscription interrupt_sub_;
  bool in_control_ = false;  // running BEGIN/COMMIT/ROLLBACK, which are never interrupted
  bool committed_ = false;   // a write committed since the holder took the connection
  std::chrono::steady_clock::time_point busy_since_;

  // The statement cache; used only by the holder.
  std::unordered_map<std::string, detail::CachedStatement, detail::SqlHash, std::equal_to<>> cache_;
  std::list<std::string> lru_;  // most recently used first
  // BEGIN, COMMIT and ROLLBACK by detail::Control, prepared at first use.
  std::array<sqlite3_stmt*, detail::kControls> control_{};
};

// ---- implementation ----

template <typename T>
Statement& Statement::BindAt(int index, const T& value) {
  int rc;
  if constexpr (std::same_as<T, std::nullptr_t> || std::same_as<T, Null>) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if constexpr (detail::kIsOptional<T>) {
    if (value.has_value()) return BindAt(index, *value);
    rc = sqlite3_bind_null(stmt_, index);
  } else if constexpr (std::same_as<T, bool>) {
    rc = sqlite3_bind_int64(stmt_, index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<int64_t>::max())) {
        NoteBindError(SQLITE_RANGE);
        return *this;
      }
    }
    rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    rc = sqlite3_bind_double(stmt_, index, static_cast<double>(value));
  } else if constexpr (std::same_as<T, Blob>) {
    rc =
        sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
  } else if constexpr (std::same_as<T, StaticText>) {
    // A null pointer would bind NULL, not empty text.
    const char* text = value.text.data() != nullptr ? value.text.data() : "";
    rc = sqlite3_bind_text64(stmt_, index, text, value.text.size(), SQLITE_STATIC, SQLITE_UTF8);
  } else {
    static_assert(std::convertible_to<const T&, std::string_view>, "cannot bind this type");
    std::string_view text = value;
    rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) NoteBindError(rc);
  return *this;
}

template <typename T>
T Statement::Get(int col) const {
  if constexpr (detail::kIsOptional<T>) {
    if (IsNull(col)) return std::nullopt;
    return Get<typename T::value_type>(col);
  } else if constexpr (std::same_as<T, bool>) {
    return Bool(col);
  } else if constexpr (std::same_as<T, int64_t>) {
    return Int64(col);
  } else if constexpr (std::same_as<T, int>) {
    return Int(col);
  } else if constexpr (std::same_as<T, double>) {
    return Double(col);
  } else {
    static_assert(std::same_as<T, std::string>, "cannot read this type");
    return Text(col);
  }
}

template <typename F>
base::Status Statement::Each(F&& fn) {
  while (true) {
    auto row = Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Statement&>>) {
      fn(*this);
    } else {
      base::Status s = fn(*this);
      if (!s) {
        Reset();
        return s;
      }
    }
  }
}

template <typename F>
auto Conn::Transact(TxMode mode, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  auto tx = Begin(mode);
  if (!tx) return R(std::unexpect, tx.error());
  R result = fn(*this);  // an exception unwinds through tx, which rolls back
  if (!result) return result;
  if (auto s = tx->Commit(); !s) return R(std::unexpect, s.error());
  return result;
}

template <typename F>
auto Database::WithConnection(const base::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  static_assert(std::same_as<typename R::error_type, base::Error>,
                "fn must return base::Status or base::Result<T>");
  if (auto s = Acquire(ctx); !s) return R(std::unexpect, s.error());
  struct Releaser {
    Database* db;
    ~Releaser() { db->Release(); }
  } releaser{this};
  Conn conn(this, db_, ctx);
  return fn(conn);
}

template <typename F>
auto Database::Write(const base::Context& ctx, F&& fn, const std::function<void()>& placed)
    -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  if (!options_.group_commit) {
    return WithConnection(ctx, [&](Conn& c) {
      // Holding the connection: every later write waits for this one's end.
      if (placed) placed();
      return c.Transact(TxMode::kImmediate, fn);
    });
  }
  std::optional<R> result;
  std::exception_ptr thrown;
  GroupWrite w{.ctx = &ctx, .run = [&](Conn& c) -> base::Status {
                 try {
                   result.emplace(fn(c));
                 } catch (...) {
                   thrown = std::current_exception();
                   return base::Fail("the write threw");
                 }
                 if (!*result) return base::Fail(result->error());
                 return {};
               }};
  GroupWriteAndWait(w, placed);
  if (thrown) std::rethrow_exception(thrown);
  if (w.error) return R(std::unexpect, *w.error);
  return std::move(*result);
}

template <typename F>
auto Database::Read(const base::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  auto read = [&](Conn& c) { return c.Transact(TxMode::kDeferred, fn); };
  if (readers_.empty()) return WithConnection(ctx, read);
  auto reader = TakeReader(ctx);
  if (!reader) return R(std::unexpect, reader.error());
  struct Giver {
    Database* db;
    std::shared_ptr<Database> reader;
    ~Giver() { db->GiveReader(std::move(reader)); }
  } giver{this, *reader};
  return giver.reader->WithConnection(ctx, read);
}

}  // namespace ostrel::db
