// What a failed cloud reading means for a file: failed for good, waiting (for credits, index
// capacity, storage or a connection), or to be sent again.
//
//   if (auto e = Unanswered(err)) store_failure(e->Message());
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace ostrel::index {

// The start of the failure text of a file the cloud refuses; such a file is not sent again.
inline constexpr std::string_view kCloudCannotRead = "Ostrel Cloud cannot read the file";

// A failure that left no page: a refusal becomes "Ostrel Cloud cannot read the file: ...", a
// failure that waits or lacks credits stays, any other becomes "no_connection: ...".
std::optional<base::Error> Unanswered(const std::optional<base::Error>& error);
// The error when its text names a wait reason, else none.
std::optional<base::Error> Waiting(const std::optional<base::Error>& error);
// The request reached the cloud: not "not sent", not signed out, not cancelled.
bool ReachedCloud(const std::optional<base::Error>& error);
// The failure waits for capacity, storage or credits.
bool WaitsToBePaid(const std::optional<base::Error>& error);

}  // namespace ostrel::index
