/*
 * Ties two cloud calls to one browser sign-in: the first callback trades the redirect address for
 * an authorization address, and the second hands the browser's completion back to the cloud. Both
 * go to cloud::StartBrowserSignIn together with a fresh random path, and its result is returned
 * unchanged. If no random text can be had, the connect fails before the cloud is asked for
 * anything.
 */
#include "engine/sources/account_connect.h"

#include <utility>

#include "cloud/connector_return.h"

namespace ostrel::engine::sources {

namespace v2 = ostrel::v2;

base::Result<std::string> AccountReturnPath() {
  auto text = cloud::RandomText();
  if (!text) return base::Fail(std::move(text.error()));
  return "/cloud/" + *text;
}

base::Result<std::shared_ptr<cloud::BrowserSignIn>> StartAccountConnect(
    const base::Context& ctx, v2::CloudSourceServiceClient sources,
    const std::string& organization_id, v2::CloudProvider provider) {
  auto path = AccountReturnPath();
  if (!path) return base::Fail(std::move(path.error()));

  // Borrows the arguments by reference, so it must not be kept or run after this function has
  // returned.
  auto start = [&](const base::Context& start_ctx,
                   const std::string& redirect) -> base::Result<std::string> {
    v2::StartCloudAccountAuthorizationRequest req;
    req.set_organization_id(organization_id);
    req.set_provider(provider);
    req.set_app_redirect_uri(redirect);
    auto resp = sources.StartCloudAccountAuthorization(start_ctx, req);
    if (!resp) return base::Fail(std::move(resp.error()));
    return resp->authorization_url();
  };

  // Runs after this call has returned, on the listener's task: it keeps its own copies.
  auto complete = [sources, organization_id](const base::Context& complete_ctx,
                                             const cloud::QueryValues& query) -> base::Status {
    auto completion = cloud::FirstValue(query, "completion");
    if (!completion || completion->empty()) {
      // The kNotTheReturn cause sets a stray request apart from a refusal by the cloud below,
      // which does end the sign-in.
      return base::Fail(
          base::Error(cloud::kNoCompletion).CausedBy(base::Error(cloud::kNotTheReturn)));
    }
    v2::CompleteCloudAccountAuthorizationRequest req;
    req.set_organization_id(organization_id);
    req.set_completion(*completion);
    auto resp = sources.CompleteCloudAccountAuthorization(complete_ctx, req);
    if (!resp) return base::Fail(std::move(resp.error()));
    return {};
  };

  return cloud::StartBrowserSignIn(ctx, *path, start, std::move(complete));
}

}  // namespace ostrel::engine::sources
