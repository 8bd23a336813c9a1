// A named zone of the system's time-zone database, with its offsets at every instant: the listed
// changes of the database, and past the last of them the yearly rule that closes the zone's
// file (without it a zone would keep its last offset for ever, and lose its summer time after
// the last year the file lists).
//
//   auto rome = Zone::Load("Europe/Rome");
//   if (!rome) ...;                                  // kUnknownZone
//   Seconds t = rome->FromLocal(wall);               // a wall-clock time as an instant
#pragma once

#include <date/date.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "schedule/posix_rule.h"

namespace date {
class time_zone;
}

namespace ostrel::schedule {

using LocalSeconds = date::local_seconds;

// The database has no zone of that name (the empty name included).
inline constexpr base::ErrorKind kUnknownZone{"unknown time zone"};

class Zone {
 public:
  static base::Result<Zone> Load(std::string_view name);

  // The offset at t and the span over which it holds.
  OffsetSpan At(Seconds t) const;
  // The wall-clock time at t.
  LocalSeconds ToLocal(Seconds t) const {
    return LocalSeconds((t + At(t).offset).time_since_epoch());
  }
  // The instant of a wall-clock time. A time that a change skips moves by the change's length
  // (later in zones east of UTC, earlier west of it); of a time that a change repeats, zones east
  // of UTC take the later occurrence and zones west of it the earlier.
  Seconds FromLocal(LocalSeconds wall) const;

 private:
  Zone(const date::time_zone* zone, std::shared_ptr<const PosixRule> after_last)
      : zone_(zone), after_last_(std::move(after_last)) {}

  const date::time_zone* zone_;                  // the database's, kept for the process
  std::shared_ptr<const PosixRule> after_last_;  // null when the file closes with none
};

}  // namespace ostrel::schedule
