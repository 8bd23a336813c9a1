// Settings that follow the person to every computer: rows of `synced_settings`, one per owner
// and key, pushed and pulled as setting records by the sync. Values are JSON texts.
//
//   auto off = BuiltInSkillsOff(ctx, store, owner);             // [] when never saved
//   auto s = SaveSetting(ctx, store, owner, kBuiltInSkillsOffSetting, names, clock.Now());
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/api_tables.h"
#include "engine/owner.h"
#include "engine/store.h"
#include "json/json.h"

namespace ostrel::engine {

// The built-in skills the person switched off: a JSON array of skill names.
inline constexpr std::string_view kBuiltInSkillsOffSetting = "built_in_skills_off";

// The record id of the owner's setting `key`: the same on every computer.
inline std::string SettingId(const Owner& owner, std::string_view key) {
  return SettingId(owner.user, owner.organization, key);
}

// Stores an already encoded JSON value under `key`: a new row starts dirty and never pushed, an
// existing one takes the value and time and one more change to push. Signals the store's change.
base::Status SaveSettingJson(const base::Context& ctx, Store& store, const Owner& owner,
                             std::string_view key, std::string_view value_json,
                             std::chrono::system_clock::time_point updated_at);

// Encodes value as JSON and stores it, as SaveSettingJson does.
template <typename T>
base::Status SaveSetting(const base::Context& ctx, Store& store, const Owner& owner,
                         std::string_view key, const T& value,
                         std::chrono::system_clock::time_point updated_at) {
  auto text = json::Marshal(value);
  if (!text) return base::Fail(text.error());
  return SaveSettingJson(ctx, store, owner, key, *text, updated_at);
}

// The owner's switched-off built-in skills; empty when never saved. A value that is not a JSON
// array of texts is an error.
base::Result<std::vector<std::string>> BuiltInSkillsOff(const base::Context& ctx, Store& store,
                                                        const Owner& owner);

}  // namespace ostrel::engine
