// A person's sign-in to a connector: the cloud's authorization in the browser, and the browser's
// return to this computer with the completion that ends it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/browser_sign_in.h"
#include "ostrel/v1/connector_service.connect.h"

namespace ostrel::cloud {

inline constexpr base::ErrorKind kNoCompletion{
    "the browser returned without finishing the sign-in"};

// The path that the browser returns to: "/connector/" + a fresh random text.
base::Result<std::string> ConnectorReturnPath();

struct ConnectorSignInRequest {
  std::string organization_id;
  std::string connector_id;
  // The scopes to ask for, unchanged (possibly none).
  std::vector<std::string> scopes;
  // Runs after the cloud completed the sign-in.
  std::function<void()> on_completed;
};

// Starts the sign-in: StartConnectorAuthorization with a loopback redirect address, whose
// authorization address is the sign-in's url() for the app to open. When the browser comes back
// with the query parameter "completion" (its first value), CompleteConnectorAuthorization ends
// the sign-in. A request without one, or with an empty one, calls nothing and is not the
// browser's return (kNoCompletion caused by kNotTheReturn): it gets 400 and the failed page, and
// the sign-in waits on. The caller need not wait: the listener lives on until the outcome or ten
// minutes.
base::Result<std::shared_ptr<BrowserSignIn>> StartConnectorSignIn(
    const base::Context& ctx, v1::ConnectorServiceClient connectors,
    ConnectorSignInRequest request);

}  // namespace ostrel::cloud
