// The system keychain (the Secret Service): secrets kept by service and account. An item is
// found by exactly these two attributes. Secrets are never written anywhere else, nor logged.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::keychain {

// No item of that service and account.
inline constexpr base::ErrorKind kErrNotFound{"keychain item not found"};

// The secret of the item; kErrNotFound when there is none.
base::Result<std::string> Read(const base::Context& ctx, std::string_view service,
                               std::string_view account);

// Creates the item, or replaces the secret of the one already there.
base::Status Write(const base::Context& ctx, std::string_view service, std::string_view account,
                   std::string_view secret);

// Removes the item; removing a missing item succeeds.
base::Status Delete(const base::Context& ctx, std::string_view service, std::string_view account);

}  // namespace ostrel::keychain
