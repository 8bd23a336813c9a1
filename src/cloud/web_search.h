// Public web search through the cloud's WebService, with the cloud's refusals read as the web
// search tool acts on them.
//
//   cloud::WebSearcher searcher(client, organization);
//   auto results = searcher.Search(ctx, {.text = "rust borrow checker", .language = "en",
//                                        .count = 8});
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "cloud/inference.h"

namespace ostrel::cloud {

// The web search tool answers these with its failure codes "insufficient_credits" and
// "search_unavailable".
inline constexpr base::ErrorKind kErrWebNoCredits{"no credits are left for a web search"};
inline constexpr base::ErrorKind kErrWebUnavailable{"web search is unavailable"};

struct WebQuery {
  std::string text;
  std::string language;
  int count = 0;
};

struct WebResult {
  std::string url;
  std::string title;
  std::string published;
  std::vector<std::string> snippets;
  bool operator==(const WebResult&) const = default;
};

class WebSearcher {
 public:
  WebSearcher(Client client, Organization organization)
      : client_(std::move(client)), organization_(std::move(organization)) {}

  // The cloud's results in its order. Unauthenticated is kErrSignedOut; a refusal whose text
  // holds "insufficient_credits" is kErrWebNoCredits; Unavailable and Unimplemented are
  // kErrWebUnavailable; other errors pass unchanged. Never retried.
  base::Result<std::vector<WebResult>> Search(const base::Context& ctx,
                                              const WebQuery& query) const;

 private:
  Client client_;
  Organization organization_;
};

}  // namespace ostrel::cloud
