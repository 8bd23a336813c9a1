// The pair that keys every local row and synced record: the signed-in user and the organization
// the engine works for.
#pragma once

#include <string>

namespace ostrel::engine {

struct Owner {
  std::string user;          // user id
  std::string organization;  // organization id

  bool operator==(const Owner&) const = default;
};

}  // namespace ostrel::engine
