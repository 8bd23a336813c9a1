/*
 * Applies pending schema steps in one transaction, optionally with foreign-key enforcement lifted
 * around it. Migrate reads the stored version, switches enforcement off if asked, then gives
 * Transact the steps, the key check and the version write. An error from any of these ends the
 * call and is passed up.
 */
#include "db/migrate.h"

namespace ostrel::db {

namespace {

// No row reads as off, which is what SQLite gives when built without foreign-key support.
base::Result<bool> ForeignKeysOn(Conn& conn) {
  auto stmt = conn.Prepare("PRAGMA foreign_keys");
  if (!stmt) return base::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return base::Fail(row.error());
  return *row && stmt->Bool(0);
}

base::Status CheckForeignKeys(Conn& conn) {
  auto stmt = conn.Prepare("PRAGMA foreign_key_check");
  if (!stmt) return base::Fail(stmt.error());
  int64_t rows = 0;
  if (auto s = stmt->Each([&](Statement&) { ++rows; }); !s) return s;
  if (rows > 0) {
    return base::Fail(SqliteError(
        SQLITE_CONSTRAINT_FOREIGNKEY,
        "foreign key check found " + std::to_string(rows) + " rows whose reference is missing"));
  }
  return {};
}

}  // namespace

base::Result<int> Migrate(Conn& conn, std::span<const Migration> steps,
                          const MigrateOptions& options) {
  auto version = conn.UserVersion();
  if (!version) return base::Fail(version.error());
  const int target = static_cast<int>(steps.size());
  if (*version > target || *version < 0) {
    return base::Fail(kNewerVersion, "database is of a newer version, " + std::to_string(*version) +
                                         " (this program knows " + std::to_string(target) + ")");
  }

  bool restore_foreign_keys = false;
  if (options.foreign_keys_off) {
    auto on = ForeignKeysOn(conn);
    if (!on) return base::Fail(on.error());
    if (*on) {
      if (auto s = conn.Exec("PRAGMA foreign_keys = OFF"); !s) return base::Fail(s.error());
      restore_foreign_keys = true;
    }
  }
  struct Restore {
    Conn& conn;
    bool on;
    // Not through Exec: it must run also when the context has ended.
    ~Restore() {
      if (on) sqlite3_exec(conn.raw(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
  } restore{conn, restore_foreign_keys};

  base::Status s = conn.Transact(TxMode::kImmediate, [&](Conn& c) -> base::Status {
    for (int i = *version; i < target; ++i) {
      const Migration& m = steps[static_cast<size_t>(i)];
      // A step with both members set uses run; its script is then ignored.
      base::Status step = m.run ? m.run(c) : c.Exec(m.script);
      if (!step) return base::Fail(step.error().Wrap("migration " + std::to_string(i)));
    }
    // Checked even when no step was pending: at version 4 of 4 the loop does nothing, yet existing
    // rows can still fail the call.
    if (options.foreign_keys_off) {
      if (auto check = CheckForeignKeys(c); !check) return check;
    }
    if (*version != target) return c.SetUserVersion(target);
    return {};
  });
  if (!s) return base::Fail(s.error());
  return *version;
}

}  // namespace ostrel::db
