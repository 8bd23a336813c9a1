// A scheduled question with its rule, and the run time it stands at now.
//
//   Instant due = record.Due(now);
//   bool is_due = !IsZero(due) && due <= now;
#pragma once

#include <string>

#include "schedule/rule.h"

namespace ostrel::schedule {

struct Record {
  std::string question;
  Rule rule;
  std::string conversation_id;  // collects the turns of the runs
  std::string model_id;         // may be empty
  bool fast = false;
  bool enabled = false;
  Instant created_at{};  // no run time before it counts

  // The latest run time at or before now when there is one since the record was made, else the
  // next one; kZeroInstant for an invalid rule. Of several missed run times only the latest
  // counts.
  Instant Due(Instant now) const;
};

}  // namespace ostrel::schedule
