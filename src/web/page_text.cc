#include "web/page_text.h"

#include <re2/re2.h>

#include <set>
#include <unordered_set>

#include "agent/checks.h"
#include "web/url.h"

namespace ostrel::web {

namespace {

const RE2& TitleElement() {
  static const RE2* re = new RE2("(?is)<title[^>]*>(.*?)</title>");
  return *re;
}

const RE2& MarkdownLinks() {
  static const RE2* re = new RE2("\\]\\(\\s*<?([^)\\s>]+)|<(https?://[^>\\s]+)>");
  return *re;
}

}  // namespace

std::string HtmlTitle(std::string_view body) {
  std::string_view head = body.substr(0, std::min(body.size(), kTitleSearchBytes));
  re2::StringPiece title;
  if (!RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), TitleElement(), &title)) {
    return "";
  }
  return agent::CollapseWhiteSpace(
      agent::DecodeHtmlReferences(std::string_view(title.data(), title.size())));
}

std::vector<std::string> Links(boost::urls::url_view base, std::string_view markdown) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  std::unordered_set<std::string_view> tried;
  re2::StringPiece input(markdown.data(), markdown.size());
  re2::StringPiece match, target, autolink;
  size_t pos = 0;
  // The bounds of each match come from the scan without groups (RE2's fast engine); the groups
  // are then read from the short match alone.
  while (out.size() < kMaxLinks &&
         MarkdownLinks().Match(input, pos, input.size(), RE2::UNANCHORED, &match, 1)) {
    pos = static_cast<size_t>(match.data() - input.data()) + match.size();
    if (!RE2::FullMatch(match, MarkdownLinks(), &target, &autolink)) continue;
    re2::StringPiece t = target.data() != nullptr ? target : autolink;
    // A target written again gives the same address: it is kept or dropped already.
    if (!tried.insert(std::string_view(t.data(), t.size())).second) continue;
    auto normal = NormalizeLink(base, std::string_view(t.data(), t.size()));
    if (!normal) continue;
    std::string text(normal->buffer());
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace ostrel::web
