// Schema migrations by the database's user_version: step i brings version i to i + 1.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace ostrel::db {

// One migration step: a script of statements, or a function for what a script cannot do.
struct Migration {
  std::string_view script;
  std::function<base::Status(Conn&)> run;
};

struct MigrateOptions {
  // Foreign keys off while the steps run (so tables can be rebuilt under references; they
  // cannot change inside a transaction), then the whole database checked before the commit.
  bool foreign_keys_off = false;
};

// Brings the database from its user_version v to steps.size(): runs steps[v], steps[v + 1], ...
// in order and sets the user_version, all in one BEGIN IMMEDIATE transaction, so a failing step
// leaves the file as it was. A version above steps.size(), or below 0, fails with kNewerVersion
// and changes nothing. A foreign-key check that finds rows fails with kForeignKeyViolation.
// Returns the version found.
base::Result<int> Migrate(Conn& conn, std::span<const Migration> steps,
                          const MigrateOptions& options = {});

}  // namespace ostrel::db
