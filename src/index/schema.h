// The index database's schema and its migration to the current version.
//
//   auto db = db::Database::Open(path, options);
//   if (auto s = index::Migrate(**db); !s) return base::Fail(s.error());
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace ostrel::index {

inline constexpr int kSchemaVersion = 6;

// The id of the built-in source of chat attachments.
inline constexpr std::string_view kAttachmentsSource = "attachments";

// Every table, index, full-text table and trigger, each created only when missing.
extern const std::string_view kSchema;

// Brings the database to kSchemaVersion. Each statement runs on its own, with a context that is
// never cancelled, but the last step, which sets the version, is one transaction; a failing
// statement ends the migration, and the next opening runs it again from the version it finds.
base::Status Migrate(db::Database& db);

}  // namespace ostrel::index
