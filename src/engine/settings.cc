#include "engine/settings.h"

namespace ostrel::engine {

base::Status MakeSettingsTable(const base::Context& ctx, db::Database& db) {
  return db.Exec(ctx,
                 "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

base::Result<std::string> LoadSetting(const base::Context& ctx, db::Database& db,
                                      std::string_view key) {
  return db.Read(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    auto stmt = c.Query("SELECT value FROM settings WHERE key = ?", key);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kNoRows);
    return stmt->Text(0);
  });
}

base::Status SaveSetting(const base::Context& ctx, db::Database& db, std::string_view key,
                         std::string_view value) {
  return db.WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto n = c.Run(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        key, value);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

base::Status DeleteSetting(const base::Context& ctx, db::Database& db, std::string_view key) {
  return db.WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto n = c.Run("DELETE FROM settings WHERE key = ?", key);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

}  // namespace ostrel::engine
