/*
 * Sends a web search to the cloud in one call and turns the answer into plain results, or its
 * error into one the web search tool can tell apart. The organization is asked for first, and a
 * failure there ends the search before any request.
 */
#include "cloud/web_search.h"

#include <utility>

#include "cloud/errors.h"
#include "ostrel/v2/web_service.connect.h"

namespace ostrel::cloud {
namespace {

// The order of the checks matters: the credits text is looked for before the code is judged, so it
// wins even over Unavailable. The cloud's error stays inside as the cause.
base::Error SearchError(base::Error error) {
  std::optional<base::Code> code = error.code();
  if (code == base::Code::kUnauthenticated) {
    return base::Error(kErrSignedOut).CausedBy(std::move(error));
  }
  if (error.Message().find("insufficient_credits") != std::string::npos) {
    return base::Error(kErrWebNoCredits).CausedBy(std::move(error));
  }
  if (code == base::Code::kUnavailable || code == base::Code::kUnimplemented) {
    return base::Error(kErrWebUnavailable).CausedBy(std::move(error));
  }
  return error;
}

}  // namespace

base::Result<std::vector<WebResult>> WebSearcher::Search(const base::Context& ctx,
                                                         const WebQuery& query) const {
  auto organization = organization_(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  v2::SearchRequest req;
  req.set_organization_id(*organization);
  req.set_query(query.text);
  req.set_language(query.language);
  req.set_count(query.count);
  auto resp = v2::WebServiceClient(client_.Connect()).Search(ctx, req);
  if (!resp) return base::Fail(SearchError(std::move(resp.error())));
  std::vector<WebResult> results;
  results.reserve(resp->results_size());
  // The response is used up here: its strings are moved out, while the snippets are copied.
  for (v2::SearchResult& r : *resp->mutable_results()) {
    results.push_back({.url = std::move(*r.mutable_url()),
                       .title = std::move(*r.mutable_title()),
                       .published = std::move(*r.mutable_published()),
                       .snippets = {r.snippets().begin(), r.snippets().end()}});
  }
  return results;
}

}  // namespace ostrel::cloud
