// The errors of the cloud client that its callers test.
#pragma once

#include "base/error.h"

namespace ostrel::cloud {

// Not signed in; also what an Unauthenticated answer of the cloud becomes in the adapters.
inline constexpr base::ErrorKind kErrSignedOut{"not signed in with an Ostrel AI account"};

// A conversion failure that happened before the request was written.
inline constexpr base::ErrorKind kErrNotSent{"the request was not sent"};

}  // namespace ostrel::cloud
