#include "web/page_text.h"

#include <re2/re2.h>

#include <set>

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
  re2::StringPiece input(markdown.data(), markdown.size());
  re2::StringPiece target, autolink;
  while (out.size() < kMaxLinks &&
         RE2::FindAndConsume(&input, MarkdownLinks(), &target, &autolink)) {
    re2::StringPiece t = target.data() != nullptr ? target : autolink;
    auto resolved = ResolveLink(base, std::string_view(t.data(), t.size()));
    if (!resolved) continue;
    auto normal = NormalizeURL(resolved->buffer());
    if (!normal) continue;
    std::string text(normal->buffer());
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace ostrel::web
