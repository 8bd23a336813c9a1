// The table `settings` of the state store: local values by key, such as the chosen organization
// ("organization"), the signed-in user ("user") and this computer's id ("computer_id").
//
//   if (auto s = MakeSettingsTable(ctx, db); !s) ...
//   auto org = LoadSetting(ctx, db, kOrganizationSetting);  // kNoRows when never saved
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace ostrel::engine {

inline constexpr std::string_view kOrganizationSetting = "organization";
inline constexpr std::string_view kUserSetting = "user";

// A read that found no row.
inline constexpr base::ErrorKind kNoRows{"no rows in result set"};

// Makes the table when it is missing.
base::Status MakeSettingsTable(const base::Context& ctx, db::Database& db);

// The value of `key`; kNoRows when it has none.
base::Result<std::string> LoadSetting(const base::Context& ctx, db::Database& db,
                                      std::string_view key);

// Sets `key` to `value`, replacing an earlier value.
base::Status SaveSetting(const base::Context& ctx, db::Database& db, std::string_view key,
                         std::string_view value);

// Removes `key`; a missing key is no error.
base::Status DeleteSetting(const base::Context& ctx, db::Database& db, std::string_view key);

}  // namespace ostrel::engine
