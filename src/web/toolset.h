// The web tools of one answer: web_search through the cloud's web search and web_fetch of one
// page through the page fetcher. The model may read only addresses that the user wrote, that a
// search gave, or that a page read in this answer links to; everything the web returns is
// marked as written by others.
//
//   agent::Toolset web = web::Toolset({.search = ..., .fetcher = fetcher,
//                                      .language = "en", .user_text = {question}});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/web_search.h"
#include "web/fetcher.h"

namespace ostrel::web {

inline constexpr int kMaxSearches = 5;
inline constexpr int kMaxFetches = 10;
inline constexpr int kSearchResultCount = 8;
inline constexpr size_t kMaxQueryRunes = 400;
inline constexpr int kFetchedPagesPerCall = 8;

// The cloud's web search: kErrWebNoCredits and kErrWebUnavailable are answered to the model.
using SearchFunc = std::function<base::Result<std::vector<cloud::WebResult>>(
    const base::Context& ctx, const cloud::WebQuery& query)>;

struct ToolsetOptions {
  SearchFunc search;
  std::shared_ptr<PageReader> fetcher;
  std::string language;  // of the turn, passed to the search
  // The question and every earlier message of the user: the addresses the model may read.
  std::vector<std::string> user_text;
};

// The tools are shared by every answer; each answer's state (its addresses, pages and counts)
// reaches them through the context the toolset's `bind` makes.
agent::Toolset Toolset(ToolsetOptions options);

// A web tool called with no answer's state in its context.
inline constexpr base::ErrorKind kErrNoTurn{"web tool called outside an answer"};

// The addresses written in a text, in order ("https://" put before a bare host name).
std::vector<std::string> Addresses(std::string_view text);

// The form under which an address counts as given: with or without one final "/".
std::string ProvenanceKey(std::string_view address);

}  // namespace ostrel::web
