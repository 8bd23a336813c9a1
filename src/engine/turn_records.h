// A turn as it leaves this computer in a synced turn record: read from its row, stripped of
// what names files of this computer, and fitted under the cloud's size limit by dropping the
// least needed parts first. The row itself is never changed.
//
//   auto stmt = c.Query(std::string("SELECT ") + kTurnRecordColumns + " FROM turns WHERE ...");
//   auto record = ScanTurn(*stmt);   // content fitted, paths removed
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "db/db.h"
#include "ostrel/v2/record_content.pb.h"
#include "sync/record.h"

namespace ostrel::engine {

// The largest encoded turn content.
inline constexpr size_t kMaxTurnSize = sync::kMaxDataSize;

// The columns ScanTurn reads, in its order.
inline constexpr std::string_view kTurnRecordColumns =
    "id, conversation_id, position, question, answer, steps, failed, finished, model_id, mode, "
    "skill_names, suggestions, answered_at, record_version, dirty";

// The turn record of the current row of a query of kTurnRecordColumns.
base::Result<sync::Record> ScanTurn(const db::Statement& row);

// The stored result and steps without local paths: no citation's path, no files proposed for
// upload.
base::Result<std::pair<std::string, std::string>> WithoutPaths(std::string_view stored,
                                                               std::string_view steps);

// Shrinks the content until it encodes in kMaxTurnSize bytes: steps first, then quotes,
// charts, document pictures, citations and blocks, documents, and last the answer's tail.
base::Status FitTurn(v2::TurnContent& content);

// The engine's answer mode as a record carries it, by name; and back (0 for an unknown name).
std::string ModeName(int mode);
int ModeNumber(std::string_view name);

}  // namespace ostrel::engine
