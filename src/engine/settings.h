// The table `settings` of the state store: local values by key, such as the chosen organization
// ("organization"), the signed-in user ("user") and this computer's id ("computer_id").
//
// A turn reads these a dozen times, so the store keeps a copy of the table in memory: loaded
// whole by the first read, and changed by SaveSetting and DeleteSetting in the same step as
// their write commits. These functions are the table's only writers.
//
//   if (auto s = MakeSettingsTable(ctx, store); !s) ...
//   auto org = LoadSetting(ctx, store, kOrganizationSetting);  // kNoRows when never saved
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace ostrel::engine {

class Store;

inline constexpr std::string_view kOrganizationSetting = "organization";
inline constexpr std::string_view kUserSetting = "user";

// A read that found no row.
inline constexpr base::ErrorKind kNoRows{"no rows in result set"};

// Makes the table when it is missing.
base::Status MakeSettingsTable(const base::Context& ctx, Store& store);

// The value of `key`; kNoRows when it has none.
base::Result<std::string> LoadSetting(const base::Context& ctx, Store& store, std::string_view key);

// Sets `key` to `value`, replacing an earlier value.
base::Status SaveSetting(const base::Context& ctx, Store& store, std::string_view key,
                         std::string_view value);

// Removes `key`; a missing key is no error.
base::Status DeleteSetting(const base::Context& ctx, Store& store, std::string_view key);

// The store's copy of the table, as last committed. Writes are ordered among themselves (and
// with the first load), so the copy changes in the order the file did; reads wait only for
// the first load.
class KeptSettings {
 public:
  base::Result<std::string> Load(const base::Context& ctx, db::Database& db, std::string_view key);
  base::Status Save(const base::Context& ctx, db::Database& db, std::string_view key,
                    std::string_view value);
  base::Status Delete(const base::Context& ctx, db::Database& db, std::string_view key);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  using Values = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  // The value of key once loaded; nullopt before the first load.
  std::optional<base::Result<std::string>> Find(std::string_view key);
  // Applies a committed write to the copy (value nullopt: deleted); writes_mu_ held.
  void Apply(std::string_view key, std::optional<std::string_view> value);

  std::mutex writes_mu_;  // held by each write and the first load, around the database's part
  std::shared_mutex mu_;  // guards loaded_ and values_
  bool loaded_ = false;
  Values values_;
};

}  // namespace ostrel::engine
