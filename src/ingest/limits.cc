/*
 * Builds the error for an unreadable file, joining the kind's sentence and the reason.
 */
#include "ingest/limits.h"

#include <string>

namespace ostrel::ingest {

base::Error Unreadable(std::string_view reason) {
  std::string message(kErrUnreadable.name());
  message += ": ";
  message += reason;
  return base::Error(kErrUnreadable, std::move(message));
}

}  // namespace ostrel::ingest
