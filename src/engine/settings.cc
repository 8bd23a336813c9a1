/*
 * Keeps text settings in a database table and answers reads from a map in memory, filled from the
 * whole table on the first read. The free functions hand the store's database to its KeptSettings.
 * Writes go to the database first and then to the map, one at a time under writes_mu_, which is
 * taken before mu_. The table must be made before any load or write.
 */
#include "engine/settings.h"

#include "engine/store.h"

namespace ostrel::engine {

base::Status MakeSettingsTable(const base::Context& ctx, Store& store) {
  return store.db().Exec(
      ctx, "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

base::Result<std::string> LoadSetting(const base::Context& ctx, Store& store,
                                      std::string_view key) {
  return store.settings().Load(ctx, store.db(), key);
}

base::Status SaveSetting(const base::Context& ctx, Store& store, std::string_view key,
                         std::string_view value) {
  return store.settings().Save(ctx, store.db(), key, value);
}

base::Status DeleteSetting(const base::Context& ctx, Store& store, std::string_view key) {
  return store.settings().Delete(ctx, store.db(), key);
}

std::optional<base::Result<std::string>> KeptSettings::Find(std::string_view key) {
  std::shared_lock lock(mu_);
  // No value means not loaded yet, which differs from a loaded table without the key: that one is
  // the kNoRows error.
  if (!loaded_) return std::nullopt;
  auto it = values_.find(key);
  if (it == values_.end()) return base::Result<std::string>(base::Fail(kNoRows));
  return it->second;
}

base::Result<std::string> KeptSettings::Load(const base::Context& ctx, db::Database& db,
                                             std::string_view key) {
  // Once loaded, reads end here and never wait for a write to the database.
  if (auto found = Find(key)) return std::move(*found);
  {
    // Held through the whole load, so no save or delete can fall between reading the rows and
    // keeping them. A second first reader waits here, then finds the table loaded.
    std::lock_guard writes(writes_mu_);
    std::shared_lock check(mu_);
    bool loaded = loaded_;
    // The shared lock must go before the exclusive one below, or this thread would wait for
    // itself.
    check.unlock();
    if (!loaded) {
      // A failed load keeps nothing: the next read tries again.
      auto rows = db.Read(ctx, [&](db::Conn& c) -> base::Result<Values> {
        auto stmt = c.Query("SELECT key, value FROM settings");
        if (!stmt) return base::Fail(stmt.error());
        Values values;
        auto s = stmt->Each([&](db::Statement& row) { values.emplace(row.Text(0), row.Text(1)); });
        if (!s) return base::Fail(s.error());
        return values;
      });
      if (!rows) return base::Fail(rows.error());
      std::unique_lock lock(mu_);
      values_ = std::move(*rows);
      loaded_ = true;
    }
  }
  // The table is loaded on both ways here, so Find has an answer, be it the value or kNoRows.
  return std::move(*Find(key));
}

void KeptSettings::Apply(std::string_view key, std::optional<std::string_view> value) {
  std::unique_lock lock(mu_);
  // Before the first load the file alone holds the table; that load reads this write.
  if (!loaded_) return;
  if (!value) {
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  } else if (auto it = values_.find(key); it != values_.end()) {
    it->second = *value;
  } else {
    values_.emplace(std::string(key), std::string(*value));
  }
}

base::Status KeptSettings::Save(const base::Context& ctx, db::Database& db, std::string_view key,
                                std::string_view value) {
  std::lock_guard writes(writes_mu_);
  auto s = db.WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto n = c.Run(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        key, value);
    if (!n) return base::Fail(n.error());
    return {};
  });
  // The map changes only after the database took the value, and still under writes_mu_, so both
  // see writes in the same order.
  if (s) Apply(key, value);
  return s;
}

base::Status KeptSettings::Delete(const base::Context& ctx, db::Database& db,
                                  std::string_view key) {
  std::lock_guard writes(writes_mu_);
  auto s = db.WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto n = c.Run("DELETE FROM settings WHERE key = ?", key);
    if (!n) return base::Fail(n.error());
    return {};
  });
  // Deleting a key that isn't there succeeds, and Apply then finds nothing to erase.
  if (s) Apply(key, std::nullopt);
  return s;
}

}  // namespace ostrel::engine
