#include "db/db.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace ostrel::db {

namespace {

// How many times a group commit takes in the writes that came while its statements ran.
constexpr int kTakeInRounds = 4;

// How often the progress handler looks whether the holder's context has ended, in virtual
// machine instructions; it catches an end that came just before a statement began.
constexpr int kProgressInstructions = 1000;

// Pauses between tries while another connection holds a lock.
constexpr std::array<std::chrono::milliseconds, 12> kBusyDelays = {
    std::chrono::milliseconds(1),  std::chrono::milliseconds(2),  std::chrono::milliseconds(5),
    std::chrono::milliseconds(10), std::chrono::milliseconds(15), std::chrono::milliseconds(20),
    std::chrono::milliseconds(25), std::chrono::milliseconds(25), std::chrono::milliseconds(25),
    std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

std::string MessageOf(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return msg;
}

}  // namespace

base::Error SqliteError(int code, std::string message) {
  base::Error e(kSqlite, message);
  auto add = [&](const base::ErrorKind& kind) { e = base::Error::Caused(kind, message, e); };
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      add(kBusy);
      break;
    case SQLITE_CONSTRAINT:
      add(kConstraint);
      switch (code) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
          add(kUniqueViolation);
          break;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
          add(kForeignKeyViolation);
          break;
        case SQLITE_CONSTRAINT_NOTNULL:
          add(kNotNullViolation);
          break;
        case SQLITE_CONSTRAINT_CHECK:
          add(kCheckViolation);
          break;
        default:
          break;
      }
      break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      add(kCorrupt);
      break;
    case SQLITE_READONLY:
      add(kReadOnly);
      break;
    case SQLITE_FULL:
      add(kFull);
      break;
    case SQLITE_CANTOPEN:
      add(kCantOpen);
      break;
    case SQLITE_INTERRUPT:
      add(kInterrupted);
      break;
    default:
      break;
  }
  return e;
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      entry_(std::exchange(o.entry_, nullptr)),
      bind_error_(std::exchange(o.bind_error_, SQLITE_OK)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
    bind_error_ = std::exchange(o.bind_error_, SQLITE_OK);
  }
  return *this;
}

Statement::~Statement() { Release(); }

void Statement::Release() {
  if (stmt_ == nullptr) return;
  conn_->GiveBack(stmt_, entry_);
  stmt_ = nullptr;
  entry_ = nullptr;
}

void Statement::NoteBindError(int rc) {
  if (bind_error_ == SQLITE_OK) bind_error_ = rc;
}

base::Result<bool> Statement::Step() {
  if (bind_error_ != SQLITE_OK) {
    return base::Fail(
        SqliteError(bind_error_, std::string("cannot bind: ") + sqlite3_errstr(bind_error_)));
  }
  if (auto err = conn_->ctx_.Err()) {
    sqlite3_reset(stmt_);
    return base::Fail(*err);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Ends the statement's read transaction at once rather than at its next use.
    sqlite3_reset(stmt_);
    return false;
  }
  base::Error e = conn_->ErrorFor(rc);
  sqlite3_reset(stmt_);
  return base::Fail(std::move(e));
}

base::Result<int64_t> Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return conn_->Changes();
  }
}

void Statement::Reset() { sqlite3_reset(stmt_); }

std::string_view Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::string_view Statement::TextView(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Statement::BlobView(int col) const {
  const void* blob = sqlite3_column_blob(stmt_, col);
  if (blob == nullptr) return {};
  return std::string_view(static_cast<const char*>(blob),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- Transaction ----

base::Status Transaction::Commit() {
  if (conn_ == nullptr) return base::Fail(kSqlite, "the transaction is no longer open");
  Conn* c = conn_;
  if (auto err = c->ctx_.Err()) {
    (void)Rollback();
    return base::Fail(*err);
  }
  if (!c->InTransaction()) {
    // SQLite ended it already (a statement that failed badly enough rolls it back).
    conn_ = nullptr;
    return base::Fail(kSqlite, "the transaction was rolled back");
  }
  if (auto s = c->Control(detail::Control::kCommit); !s) {
    (void)Rollback();
    return s;
  }
  conn_ = nullptr;
  return {};
}

base::Status Transaction::Rollback() {
  Conn* c = std::exchange(conn_, nullptr);
  if (c == nullptr || !c->InTransaction()) return {};
  return c->Control(detail::Control::kRollback);
}

// ---- Conn ----

base::Error Conn::ErrorFor(int rc) const {
  int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    if (auto err = ctx_.Err()) return *err;
  }
  return SqliteError(rc, MessageOf(db_, rc));
}

base::Status Conn::Control(detail::Control control) {
  int rc = database_->RunControl(control);
  if (rc != SQLITE_OK) return base::Fail(ErrorFor(rc));
  return {};
}

base::Status Conn::Exec(std::string_view script) {
  while (!script.empty()) {
    if (auto s = ctx_.Check(); !s) return s;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, script.data(), static_cast<int>(script.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return base::Fail(ErrorFor(rc));
    script.remove_prefix(static_cast<size_t>(tail - script.data()));
    if (stmt == nullptr) continue;  // only blanks or comments
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      base::Error e = ErrorFor(rc);
      sqlite3_finalize(stmt);
      return base::Fail(std::move(e));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

base::Result<Statement> Conn::Prepare(std::string_view sql) {
  Database& d = *database_;
  // Empty: the statement is not kept.
  std::string key;
  if (d.options_.statement_cache > 0) {
    auto it = d.cache_.find(sql);
    if (it == d.cache_.end()) {
      key.assign(sql);
    } else if (detail::CachedStatement& entry = it->second; !entry.in_use) {
      entry.in_use = true;
      d.lru_.splice(d.lru_.begin(), d.lru_, entry.lru);
      return Statement(this, entry.stmt, &entry);
    }
    // Else in use by the caller already (say, an outer loop): a fresh one, not kept.
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  unsigned flags = key.empty() ? 0 : SQLITE_PREPARE_PERSISTENT;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return base::Fail(ErrorFor(rc));
  if (stmt == nullptr) return base::Fail(kSqlite, "no SQL statement in the text");
  std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    // Comments may follow; a second statement may not.
    sqlite3_stmt* next = nullptr;
    int rc2 = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, nullptr);
    if (rc2 != SQLITE_OK || next != nullptr) {
      sqlite3_finalize(next);
      sqlite3_finalize(stmt);
      return base::Fail(kSqlite, "more than one SQL statement in the text; use Exec");
    }
  }
  if (key.empty()) return Statement(this, stmt, nullptr);

  if (d.cache_.size() >= d.options_.statement_cache) {
    // Drop the least recently used statement that nobody holds.
    for (auto it = d.lru_.end(); it != d.lru_.begin();) {
      --it;
      auto found = d.cache_.find(*it);
      if (!found->second.in_use) {
        sqlite3_finalize(found->second.stmt);
        d.cache_.erase(found);
        d.lru_.erase(it);
        break;
      }
    }
    if (d.cache_.size() >= d.options_.statement_cache) return Statement(this, stmt, nullptr);
  }
  d.lru_.push_front(key);
  auto [it, inserted] = d.cache_.emplace(std::move(key), detail::CachedStatement{});
  it->second.stmt = stmt;
  it->second.in_use = true;
  it->second.lru = d.lru_.begin();
  return Statement(this, stmt, &it->second);
}

void Conn::GiveBack(sqlite3_stmt* stmt, detail::CachedStatement* entry) {
  sqlite3_reset(stmt);
  if (entry == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_clear_bindings(stmt);
  entry->in_use = false;
}

base::Result<int> Conn::UserVersion() {
  auto stmt = Prepare("PRAGMA user_version");
  if (!stmt) return base::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(kSqlite, "PRAGMA user_version gave no row");
  return stmt->Int(0);
}

base::Status Conn::SetUserVersion(int version) {
  return Exec("PRAGMA user_version = " + std::to_string(version));
}

base::Result<Transaction> Conn::Begin(TxMode mode) {
  if (InTransaction()) {
    return base::Fail(kNestedUse, "a transaction is already open on this connection");
  }
  if (auto s = ctx_.Check(); !s) return base::Fail(s.error());
  if (auto s = Control(mode == TxMode::kImmediate ? detail::Control::kBeginImmediate
                                                  : detail::Control::kBegin);
      !s) {
    return base::Fail(s.error());
  }
  return Transaction(this);
}

// ---- Database ----

namespace {

// SQLite counts every allocation under one lock of the whole process unless told otherwise
// before its first use. Nothing here reads those counts, and with dozens of connections busy at
// once that lock was the one the process waited for most.
void ConfigureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

base::Result<std::shared_ptr<Database>> Database::Open(const std::string& path,
                                                       const Options& options) {
  ConfigureSqliteOnce();
  std::shared_ptr<Database> d(new Database(path, options));
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  int rc = sqlite3_open_v2(path.c_str(), &d->db_, flags, nullptr);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(rc, MessageOf(d->db_, rc)));
  sqlite3_extended_result_codes(d->db_, 1);
  sqlite3_busy_handler(d->db_, &Database::BusyHandler, d.get());
  sqlite3_progress_handler(d->db_, kProgressInstructions, &Database::ProgressHandler, d.get());
  sqlite3_commit_hook(d->db_, &Database::CommitHook, d.get());

  base::Context ctx = base::Context::Background();
  base::Status s = d->WithConnection(ctx, [&](Conn& c) -> base::Status {
    if (auto s =
            c.Exec(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
        !s) {
      return s;
    }
    const char* file = sqlite3_db_filename(c.raw(), "main");
    bool in_memory = file == nullptr || *file == '\0';
    // Before the journal mode, whose switch writes the first page of a new file. Only for a
    // file without pages: on another the pragma would wait for a VACUUM to change it.
    if (options.page_size > 0 && !options.read_only) {
      auto pages = c.Prepare("PRAGMA page_count");
      if (!pages) return base::Fail(pages.error());
      auto row = pages->Step();
      if (!row) return base::Fail(row.error());
      bool empty = *row && pages->Int64(0) == 0;
      pages->Reset();
      if (empty) {
        if (auto s = c.Exec("PRAGMA page_size = " + std::to_string(options.page_size)); !s) {
          return s;
        }
      }
    }
    if (options.wal && !options.read_only && !in_memory) {
      auto mode = c.Prepare("PRAGMA journal_mode = WAL");
      if (!mode) return base::Fail(mode.error());
      auto row = mode->Step();
      if (!row) return base::Fail(row.error());
      if (!*row || mode->TextView(0) != "wal") {
        return base::Fail(kSqlite, "the journal mode cannot be set to WAL");
      }
    }
    if (options.owner_only && !options.read_only && !in_memory) {
      // The journals copy the database file's mode when SQLite makes them.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::string name = std::string(file) + suffix;
        if (::chmod(name.c_str(), 0600) != 0 && errno != ENOENT) {
          return base::Fail("make " + name + " the owner's only: " + std::strerror(errno));
        }
      }
    }
    return {};
  });
  if (!s) return base::Fail(s.error());
  if (options.readers > 0 && options.wal && !options.read_only) {
    if (auto s = d->AddReaders(options.readers); !s) return base::Fail(s.error());
  }
  if (options.background_checkpoint > 0 && options.wal && !options.read_only) {
    if (auto s = d->CheckpointInBackground(options.background_checkpoint); !s) {
      return base::Fail(s.error());
    }
  }
  return d;
}

base::Status Database::CheckpointInBackground(size_t pages) {
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0' || options_.read_only || checkpointer_ || pages == 0) {
    return {};
  }
  Options own = options_;
  own.create = false;
  own.readers = 0;
  own.background_checkpoint = 0;
  auto opened = Open(path_, own);
  if (!opened) return base::Fail(opened.error());
  // A connection learns that the file is in WAL mode when it first reads it; until then a
  // checkpoint on it does nothing (one opened without Options::wal has not read it yet).
  if (auto s = (*opened)->Exec(base::Context::Background(), "SELECT 1 FROM sqlite_schema LIMIT 1");
      !s) {
    (void)(*opened)->Close();
    return base::Fail(s.error());
  }
  auto c = std::make_unique<Checkpointer>();
  c->db = std::move(*opened);
  c->pages = pages;
  checkpointer_ = std::move(c);
  // Replaces SQLite's own checkpoint at commit.
  sqlite3_wal_hook(db_, &Database::WalHook, this);
  checkpointer_->thread = std::thread([this] { Checkpoints(); });
  return {};
}

int Database::WalHook(void* self, sqlite3*, const char*, int pages) {
  auto* d = static_cast<Database*>(self);
  if (!d->checkpointer_) return SQLITE_OK;  // stopped, at the end of the database's life
  Checkpointer& c = *d->checkpointer_;
  const auto n = static_cast<size_t>(pages);
  if (n < c.pages) return SQLITE_OK;
  {
    std::lock_guard lock(c.mu);
    if (n < c.copied) c.copied = 0;  // started over since
    // A log the last checkpoint could not start over (a reader was still in it) is copied
    // again once it has grown by an eighth of the mark, not after every commit.
    if (n < c.copied + c.pages / 8) return SQLITE_OK;
    c.due = true;
  }
  c.cv.notify_one();
  return SQLITE_OK;
}

void Database::Checkpoints() {
  Checkpointer& c = *checkpointer_;
  std::unique_lock lock(c.mu);
  for (;;) {
    c.cv.wait(lock, [&] { return c.due || c.stop; });
    if (c.stop) return;
    c.due = false;
    lock.unlock();
    // PASSIVE: never waits for a reader or the writer; what a reader still needs is copied at
    // a later turn. A failure is left to the next one, and the last close copies the rest.
    int log = 0;
    auto copy = [&](Conn& conn) -> base::Status {
      sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
      return {};
    };
    (void)c.db->WithConnection(base::Context::Background(), copy);
    // The log starts over only at a write that finds it copied whole, which never happens
    // while commits keep coming during the copy: it would grow without end, each commit's sync
    // then also writing the file's new size. What they added is copied with the writer held
    // (a few pages: a short wait for the next commit), so that the next write starts it over.
    (void)WithConnection(base::Context::Background(), [&](Conn&) {
      return c.db->WithConnection(base::Context::Background(), copy);
    });
    lock.lock();
    c.copied = log > 0 ? static_cast<size_t>(log) : 0;
  }
}

void Database::StopCheckpoints() {
  if (!checkpointer_) return;
  {
    std::lock_guard lock(checkpointer_->mu);
    checkpointer_->stop = true;
  }
  checkpointer_->cv.notify_one();
  if (checkpointer_->thread.joinable()) checkpointer_->thread.join();
}

base::Status Database::AddReaders(size_t n) {
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0' || options_.read_only) return {};
  Options reading = options_;
  reading.create = false;
  reading.read_only = true;
  reading.readers = 0;
  std::vector<std::shared_ptr<Database>> made;
  for (size_t i = 0; i < n; ++i) {
    auto r = Open(path_, reading);
    if (!r) return base::Fail(r.error());
    made.push_back(*r);
  }
  std::lock_guard lock(readers_mu_);
  for (auto& r : made) {
    readers_.push_back(r);
    idle_readers_.push_back(std::move(r));
  }
  return {};
}

void Database::GroupWriteAndWait(GroupWrite& w, const std::function<void()>& placed) {
  {
    std::lock_guard lock(conn_mu_);
    if (held_ && holder_ == std::this_thread::get_id()) {
      w.error = base::Error(kNestedUse,
                            "nested use of the database connection: this thread holds it already");
      return;
    }
  }
  std::unique_lock lock(group_mu_);
  group_queue_.push_back(&w);
  if (placed) {
    // Queued: a batch takes the queue whole, so a write queued later commits in a later batch
    // or in this one's.
    lock.unlock();
    placed();
    lock.lock();
  }
  for (;;) {
    group_cv_.wait(lock, [&] { return w.done || !group_leading_; });
    if (w.done) return;
    // No batch is running: this write leads the next one, taking all that wait now.
    group_leading_ = true;
    std::vector<GroupWrite*> batch;
    batch.swap(group_queue_);
    lock.unlock();
    RunGroup(batch);
    lock.lock();
    for (GroupWrite* b : batch) b->done = true;  // this one among them
    group_leading_ = false;
    lock.unlock();
    // Woken after the lock is free, the batch's writers go on at once instead of queueing for
    // it one after another.
    group_cv_.notify_all();
    return;
  }
}

void Database::RunGroup(std::vector<GroupWrite*>& batch) {
  // Each write's statements run under the connection's own context: one caller's end must
  // not cut the others' writes short. A write whose context ended before its turn is skipped.
  auto s = WithConnection(base::Context::Background(), [&](Conn& c) -> base::Status {
    std::optional<Transaction> tx;
    auto begin = [&]() -> base::Status {
      tx.reset();
      auto began = c.Begin(TxMode::kImmediate);
      if (!began) return base::Fail(began.error());
      tx.emplace(std::move(*began));
      return {};
    };
    if (auto b = begin(); !b) return b;
    // The group's statements are run while every other write waits: a write alone needs no
    // savepoint (its failure rolls the whole transaction back), and the savepoints of a group
    // come from the connection's kept statements, not parsed for each write.
    const bool alone = batch.size() == 1;
    std::vector<GroupWrite*> kept;
    size_t next = 0;
    for (int round = 0;; ++round) {
      for (; next < batch.size(); ++next) {
        GroupWrite* w = batch[next];
        const bool savepoint = !alone || next > 0;
        if (auto err = w->ctx->Err()) {
          w->error = *err;
          continue;
        }
        if (savepoint) {
          if (auto sp = c.Run("SAVEPOINT grouped"); !sp) {
            w->error = sp.error();
            continue;
          }
        }
        base::Status ran = w->run(c);
        if (!c.InTransaction()) {
          // SQLite rolled the whole transaction back: the writes before this one are gone too.
          for (GroupWrite* k : kept)
            k->error = base::Error(kSqlite, "the transaction was rolled back");
          kept.clear();
          w->error = ran ? base::Error(kSqlite, "the transaction was rolled back") : ran.error();
          if (auto b = begin(); !b) return b;
          continue;
        }
        if (!savepoint) {
          if (!ran) {
            w->error = ran.error();
            return tx->Rollback();
          }
          kept.push_back(w);
          continue;
        }
        if (!ran) {
          w->error = ran.error();
          (void)c.Run("ROLLBACK TO grouped");
        } else {
          kept.push_back(w);
        }
        (void)c.Run("RELEASE grouped");
      }
      // The writes that came while these statements ran share this commit rather than wait
      // for a sync of their own; a few rounds, so that a steady stream cannot hold it off.
      if (round == kTakeInRounds) break;
      std::lock_guard lock(group_mu_);
      if (group_queue_.empty()) break;
      batch.insert(batch.end(), group_queue_.begin(), group_queue_.end());
      group_queue_.clear();
    }
    if (auto committed = tx->Commit(); !committed) {
      for (GroupWrite* k : kept) k->error = committed.error();
    }
    return {};
  });
  if (!s) {
    for (GroupWrite* w : batch) {
      if (!w->error) w->error = s.error();
    }
  }
}

base::Result<std::shared_ptr<Database>> Database::TakeReader(const base::Context& ctx) {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lock(conn_mu_);
    if (held_ && holder_ == me) {
      return base::Fail(kNestedUse,
                        "nested use of the database connection: this thread holds it already");
    }
  }
  std::unique_lock lock(readers_mu_);
  if (std::find(reading_.begin(), reading_.end(), me) != reading_.end()) {
    return base::Fail(kNestedUse,
                      "nested use of the database connection: this thread holds it already");
  }
  if (!ctx.Wait(lock, readers_cv_, [&] { return !idle_readers_.empty() || readers_closed_; })) {
    // A return wakes one waiter: if that was this one, the reader goes to the next.
    if (!idle_readers_.empty()) readers_cv_.notify_one();
    return base::Fail(*ctx.Err());
  }
  if (readers_closed_) return base::Fail(kClosed);
  auto reader = std::move(idle_readers_.back());
  idle_readers_.pop_back();
  reading_.push_back(me);
  return reader;
}

void Database::GiveReader(std::shared_ptr<Database> reader) {
  bool closing;
  {
    std::lock_guard lock(readers_mu_);
    std::erase(reading_, std::this_thread::get_id());
    idle_readers_.push_back(std::move(reader));
    closing = readers_closed_;
  }
  // One reader back is one waiter served: waking them all would have the rest of a busy
  // moment's reads (dozens) switch in only to wait again. Close waits for every reader.
  if (closing) {
    readers_cv_.notify_all();
  } else {
    readers_cv_.notify_one();
  }
}

Database::~Database() {
  StopCheckpoints();
  checkpointer_.reset();  // before the writer, whose close then copies the log back
  FinalizeStatements();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Database::FinalizeStatements() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  for (sqlite3_stmt*& stmt : control_) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  cache_.clear();
  lru_.clear();
}

base::Status Database::Close() {
  if (!readers_.empty()) {
    std::unique_lock lock(readers_mu_);
    readers_closed_ = true;
    readers_cv_.notify_all();
    // Reads under way end first.
    readers_cv_.wait(lock, [&] { return idle_readers_.size() == readers_.size(); });
    for (auto& r : readers_) {
      if (auto s = r->Close(); !s) return s;
    }
  }
  if (checkpointer_) {
    StopCheckpoints();
    // The writer's connection closes last, so its close copies what is left of the log.
    if (auto s = checkpointer_->db->Close(); !s) return s;
  }
  if (auto s = Acquire(base::Context::Background()); !s) return s;
  FinalizeStatements();
  int rc = sqlite3_close_v2(db_);
  {
    std::lock_guard lock(interrupt_mu_);
    db_ = nullptr;
  }
  interrupt_sub_.Reset();
  holder_ctx_ = nullptr;
  {
    std::lock_guard lock(conn_mu_);
    closed_ = true;
    held_ = false;
    holder_ = {};
  }
  // What was kept from its reads is not answered once it is closed.
  ++writes_ended_;
  conn_cv_.notify_all();
  if (rc != SQLITE_OK) return base::Fail(SqliteError(rc, sqlite3_errstr(rc)));
  return {};
}

base::Status Database::Acquire(const base::Context& ctx) {
  {
    std::unique_lock lock(conn_mu_);
    if (held_ && holder_ == std::this_thread::get_id()) {
      return base::Fail(kNestedUse,
                        "nested use of the database connection: this thread holds it already");
    }
    if (!ctx.Wait(lock, conn_cv_, [&] { return !held_ || closed_; })) {
      return base::Fail(*ctx.Err());
    }
    if (closed_) return base::Fail(kClosed);
    held_ = true;
    holder_ = std::this_thread::get_id();
  }
  uint64_t generation;
  {
    std::lock_guard lock(interrupt_mu_);
    generation = ++generation_;
    interrupted_ = false;
  }
  holder_ctx_ = &ctx;
  interrupt_sub_ = ctx.OnDone([this, generation] {
    std::lock_guard lock(interrupt_mu_);
    // Only this holder's work: the connection may have changed hands since.
    if (generation_ != generation || db_ == nullptr) return;
    interrupted_ = true;
    sqlite3_interrupt(db_);
    interrupt_cv_.notify_all();
  });
  return {};
}

void Database::Release() {
  // A transaction left open must not carry into the next holder's work.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) RunControl(detail::Control::kRollback);
  // After its commit and before its caller returns: no read begun later keeps an older value.
  if (std::exchange(committed_, false)) ++writes_ended_;
  interrupt_sub_.Reset();
  {
    std::lock_guard lock(interrupt_mu_);
    ++generation_;
    interrupted_ = false;
  }
  holder_ctx_ = nullptr;
  {
    std::lock_guard lock(conn_mu_);
    held_ = false;
    holder_ = {};
  }
  conn_cv_.notify_one();
}

int Database::RunControl(detail::Control control) {
  static constexpr std::array<std::string_view, detail::kControls> kSql = {
      "BEGIN", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK"};
  sqlite3_stmt*& stmt = control_[static_cast<size_t>(control)];
  if (stmt == nullptr) {
    std::string_view sql = kSql[static_cast<size_t>(control)];
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      stmt = nullptr;
      return rc;
    }
  }
  in_control_ = true;
  int rc = SQLITE_OK;
  // An interruption meant for the statement before may still be pending; it clears once no
  // statement runs, so a second try goes through.
  for (int attempt = 0; attempt < 3; ++attempt) {
    rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    if ((rc & 0xff) != SQLITE_INTERRUPT) break;
  }
  in_control_ = false;
  return rc;
}

int Database::BusyHandler(void* self, int count) {
  auto* d = static_cast<Database*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) d->busy_since_ = now;
  auto waited = now - d->busy_since_;
  if (waited >= d->options_.busy_timeout) return 0;
  auto delay = kBusyDelays[std::min<size_t>(static_cast<size_t>(count), kBusyDelays.size() - 1)];
  delay = std::min(delay, std::chrono::duration_cast<std::chrono::milliseconds>(
                              d->options_.busy_timeout - waited) +
                              std::chrono::milliseconds(1));
  std::unique_lock lock(d->interrupt_mu_);
  // The end of the holder's context wakes this wait and stops the retries.
  d->interrupt_cv_.wait_for(lock, delay, [d] { return d->interrupted_.load(); });
  if (d->interrupted_) return 0;
  if (d->holder_ctx_ != nullptr && d->holder_ctx_->Done()) return 0;
  return 1;
}

int Database::CommitHook(void* self) {
  static_cast<Database*>(self)->committed_ = true;
  return 0;  // the commit goes on
}

int Database::ProgressHandler(void* self) {
  auto* d = static_cast<Database*>(self);
  return d->interrupted_.load(std::memory_order_relaxed) && !d->in_control_ ? 1 : 0;
}

base::Status Database::Exec(const base::Context& ctx, std::string_view script) {
  return WithConnection(ctx, [&](Conn& c) { return c.Exec(script); });
}

base::Result<int> Database::UserVersion(const base::Context& ctx) {
  return WithConnection(ctx, [&](Conn& c) { return c.UserVersion(); });
}

base::Status Database::SetUserVersion(const base::Context& ctx, int version) {
  return WithConnection(ctx, [&](Conn& c) { return c.SetUserVersion(version); });
}

}  // namespace ostrel::db
