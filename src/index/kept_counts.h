// The per-source counts kept in source_counts, vector_waits and card_files, written by the
// index's batch writers once per batch instead of by a trigger per row. A batch takes out what
// its files counted before it changes their rows, and puts back what they count after, in the
// same transaction:
//
//   UncountFiles(c, ids);                 // ids: a JSON array of the batch's file ids
//   ... write the files' rows ...
//   CountFiles(c, ids);
//
// A batch that gives pages their chunks then lets the pages that have them wait no more:
//
//   UnwaitPages(c, "SELECT id FROM pages WHERE file_id = ?1", file_id);
//
// Deletes, and updates made outside the writers, are still counted by the schema's triggers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace ostrel::index {

// Takes the files' rows out of the counts; files not stored yet count nothing.
base::Status UncountFiles(db::Conn& c, const std::string& file_ids);

// Puts the files' rows into the counts, once they are written.
base::Status CountFiles(db::Conn& c, const std::string& file_ids);

// The two statements that take the waiting pages among those `pages` selects, and that have a
// chunk now, out of the counts.
std::string UnwaitCountSql(std::string_view pages);
std::string UnwaitSql(std::string_view pages);

template <typename... A>
base::Status UnwaitPages(db::Conn& c, std::string_view pages, const A&... args) {
  for (const std::string& sql : {UnwaitCountSql(pages), UnwaitSql(pages)}) {
    auto n = c.Run(sql, args...);
    if (!n) return base::Fail(n.error());
  }
  return {};
}

}  // namespace ostrel::index
