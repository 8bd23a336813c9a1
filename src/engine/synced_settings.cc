/*
 * Upserts one row per owner and key into synced_settings, and reads the switched-off skills back
 * from that table. A save signals the store only after its database call has succeeded. The read
 * looks the row up by owner and key, and keeps a missing row apart from a stored value until the
 * JSON is decoded.
 */
#include "engine/synced_settings.h"

#include <optional>

namespace ostrel::engine {

base::Status SaveSettingJson(const base::Context& ctx, Store& store, const Owner& owner,
                             std::string_view key, std::string_view value_json,
                             std::chrono::system_clock::time_point updated_at) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(updated_at.time_since_epoch()).count();
  auto s = store.db().WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    // The conflict branch leaves record_version alone and adds to dirty instead of setting it, so
    // a row at version 3 with dirty 1 becomes version 3 with dirty 2.
    auto n = c.Run(
        "INSERT INTO synced_settings (id, organization_id, user_id, key, value, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET value = excluded.value, "
        "updated_at = excluded.updated_at, dirty = dirty + 1",
        SettingId(owner, key), owner.organization, owner.user, key, value_json, ms);
    if (!n) return base::Fail(n.error());
    return {};
  });
  if (!s) return s;
  store.Changed();
  return {};
}

base::Result<std::vector<std::string>> BuiltInSkillsOff(const base::Context& ctx, Store& store,
                                                        const Owner& owner) {
  auto value = store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::optional<std::string>> {
    auto stmt = c.Query(
        "SELECT value FROM synced_settings WHERE organization_id = ? AND user_id = ? AND "
        "key = ?",
        owner.organization, owner.user, kBuiltInSkillsOffSetting);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    // No row is a success with an empty optional, which the caller turns into an empty list.
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->Text(0));
  });
  if (!value) return base::Fail(value.error());
  std::vector<std::string> names;
  if (!*value) return names;
  if (auto s = json::Decode(**value, &names); !s) return base::Fail(s.error());
  return names;
}

}  // namespace ostrel::engine
