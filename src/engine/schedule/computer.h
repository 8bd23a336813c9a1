// This computer as schedules name it: an id made once per state store and kept in the setting
// "computer_id", and a name read anew at each start.
//
//   auto computer = ThisComputer(ctx, *hub, *store);  // "read this computer's ID: %w" at start
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "engine/store.h"

namespace ostrel::engine::schedule {

struct Computer {
  std::string id;
  std::string name;
};

// The kept id, or a new random one stored now; the name from ComputerName("Computer").
base::Result<Computer> ThisComputer(const base::Context& ctx, account::AccountService& accounts,
                                    Store& store);

// The system's host name up to its first dot, trimmed and cut to 100 code points; the fallback
// when it is empty.
std::string ComputerName(std::string_view fallback);

}  // namespace ostrel::engine::schedule
