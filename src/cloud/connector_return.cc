/*
 * Runs a connector sign-in by handing the generic browser sign-in two callbacks: one asks the
 * cloud for the authorization address, the other sends the returned completion to end the sign-in.
 * Both read the same request through a shared pointer. The random return path is made first, and
 * if that fails nothing is started.
 */
#include "cloud/connector_return.h"

#include <utility>

namespace ostrel::cloud {

base::Result<std::string> ConnectorReturnPath() {
  auto text = RandomText();
  if (!text) return base::Fail(std::move(text.error()));
  return "/connector/" + *text;
}

base::Result<std::shared_ptr<BrowserSignIn>> StartConnectorSignIn(
    const base::Context& ctx, v1::ConnectorServiceClient connectors,
    ConnectorSignInRequest request) {
  auto path = ConnectorReturnPath();
  if (!path) return base::Fail(std::move(path.error()));
  auto shared = std::make_shared<ConnectorSignInRequest>(std::move(request));

  // Captures locals by reference, so it may run only before this function returns.
  auto start = [&](const base::Context& start_ctx,
                   const std::string& redirect) -> base::Result<std::string> {
    v1::StartConnectorAuthorizationRequest req;
    req.set_organization_id(shared->organization_id);
    req.set_connector_id(shared->connector_id);
    for (const auto& scope : shared->scopes) req.add_scopes(scope);
    req.set_app_redirect_uri(redirect);
    auto resp = connectors.StartConnectorAuthorization(start_ctx, req);
    if (!resp) return base::Fail(std::move(resp.error()));
    return resp->authorization_url();
  };

  // Holds its own copies of the client and the request pointer, because the browser may come back
  // after this function has returned.
  auto complete = [connectors, shared](const base::Context& complete_ctx,
                                       const QueryValues& query) -> base::Status {
    auto completion = FirstValue(query, "completion");
    // Any local program can reach the listener: such a request must not end the sign-in.
    if (!completion || completion->empty()) {
      return base::Fail(base::Error(kNoCompletion).CausedBy(base::Error(kNotTheReturn)));
    }
    v1::CompleteConnectorAuthorizationRequest req;
    req.set_organization_id(shared->organization_id);
    req.set_completion(*completion);
    auto resp = connectors.CompleteConnectorAuthorization(complete_ctx, req);
    if (!resp) return base::Fail(std::move(resp.error()));
    // Reached only after the cloud accepted the completion; an empty callback is skipped.
    if (shared->on_completed) shared->on_completed();
    return {};
  };

  return StartBrowserSignIn(ctx, *path, start, std::move(complete));
}

}  // namespace ostrel::cloud
