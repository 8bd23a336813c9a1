// The errors of the cloud client that its callers test.
#pragma once

#include "base/error.h"

namespace ostrel::cloud {

// Not signed in; also what an Unauthenticated answer of the cloud becomes in the adapters.
inline constexpr base::ErrorKind kErrSignedOut{"not signed in with an Ostrel AI account"};

// A conversion failure that happened before the request was written.
inline constexpr base::ErrorKind kErrNotSent{"the file was not sent"};

// A cloud call's error as the engine reads it: an Unauthenticated answer of the cloud is the
// sign-in lost (kErrSignedOut, the cloud's error kept as its cause); others pass unchanged.
inline base::Error SignedOutIfUnauthenticated(base::Error error) {
  if (error.remote() && error.code() == base::Code::kUnauthenticated) {
    return base::Error(kErrSignedOut).CausedBy(std::move(error));
  }
  return error;
}

}  // namespace ostrel::cloud
