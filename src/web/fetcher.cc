/*
 * Fetches a page in a fixed order, where a failing step ends the fetch with its own short code:
 * robots.txt, download, status and media type, body, UTF-8 check, pages, then title and links.
 * When a download or conversion fails, the caller's context is checked first, so a cancelled
 * caller gets its own error back and not a code that blames the site. Of the fetcher's own fields
 * only the map of robots rules changes between calls, under its mutex.
 */
#include "web/fetcher.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "base/unicode.h"
#include "base/utf8.h"
#include "ingest/kinds.h"
#include "ingest/pages.h"
#include "runes/runes.h"
#include "web/page_text.h"

namespace ostrel::web {

namespace {

// Upper-case letters are missing here, so the text must be lowered first, as MediaType does.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The media type of a Content-Type header, lower case and without parameters; empty when it
// is missing or not of the form type/subtype.
std::string MediaType(std::string_view header) {
  std::string_view v = header.substr(0, header.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string t = base::ToLowerText(v);
  size_t slash = t.find('/');
  // A slash at either end leaves one half empty, so "/html" and "text/" give "". The loop below
  // skips the first slash only; a second one is no token character, so "a/b/c" gives "" too.
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return "";
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != slash && !IsTokenChar(t[i])) return "";
  }
  return t;
}

bool IsHTML(std::string_view type) {
  return type == "text/html" || type == "application/xhtml+xml";
}

bool IsText(std::string_view type) {
  if (type == "application/json" || type == "text/xml") return true;
  auto [t, known] = ingest::TypeOfMedia(type);
  return known && t.kind == ingest::Kind::kText;
}

// Reads the body until it ends or passes `limit` bytes (then `over` is set and the rest unread).
base::Result<std::string> ReadUpTo(http::ResponseStream& body, size_t limit, bool& over) {
  std::string out;
  over = false;
  // A stated length saves the copies of a growing buffer (a 5 MiB page would pass through 8).
  size_t stated = 0;
  std::string_view length = body.headers().Value("Content-Length");
  // The length is only a hint: if it does not parse, nothing is reserved, and the cap at `limit`
  // keeps a huge stated length from claiming that much memory.
  if (std::from_chars(length.data(), length.data() + length.size(), stated).ec == std::errc()) {
    out.reserve(std::min(stated, limit) + 1);
  }
  while (true) {
    auto n = body.ReadSome(out);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // A body of exactly `limit` bytes is not over: the next read gives 0 and the loop returns
    // above. One byte more sets `over`, and the excess already read is cut off.
    if (out.size() > limit) {
      over = true;
      out.resize(limit);
      return out;
    }
  }
}

// In UTF-8 the bytes after a character's first have the form 10xxxxxx: of "€" (E2 82 AC) the last
// two match and E2 does not.
bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Fetcher::Fetcher(std::shared_ptr<publichttp::Client> client,
                 std::shared_ptr<HTMLConverter> converter, std::string site)
    : client_(std::move(client)),
      converter_(std::move(converter)),
      user_agent_("Ostrel/1.0 (+" + site + ")") {}

base::Result<publichttp::Response> Fetcher::Get(const base::Context& ctx, boost::urls::url_view url,
                                                std::string_view accept) const {
  http::Headers headers;
  headers.Add("User-Agent", user_agent_);
  headers.Add("Accept", std::string(accept));
  return client_->Get(ctx, url, headers);
}

std::expected<Robots, FetchFailure> Fetcher::ReadRobots(const base::Context& ctx,
                                                        const std::string& host) const {
  auto [robots_ctx, cancel] = base::WithTimeout(ctx, kRobotsTimeout);
  base::ScopedCancel end(cancel);
  // The scheme is https whatever the page's address says; `host` still carries the port.
  std::string address = "https://" + host + "/robots.txt";
  auto url = boost::urls::parse_uri(address);
  if (!url) return std::unexpected(Failed(kInvalidURL));
  auto got = Get(robots_ctx, *url, "text/plain");
  if (!got) {
    // `ctx` is asked and not robots_ctx: when only the robots time has run out, the code must go
    // on to DisallowAll below, while the caller's own cancellation must come back as itself.
    if (auto s = ctx.Check(); !s) return std::unexpected(s.error());
    if (got.error().Is(publichttp::kErrRejected)) {
      return std::unexpected(Failed(kRejectedDestination));
    }
    // A chain of redirects makes robots.txt unavailable, which restricts nothing; a site that
    // cannot be reached (time-out, connection, TLS) may be refusing crawlers: nothing is read.
    if (got.error().Is(publichttp::kErrTooManyRedirects)) return Robots::AllowAll();
    return Robots::DisallowAll();
  }
  bool over = false;
  // `over` is not looked at afterwards: an overlong robots.txt is judged by its first
  // kMaxRobotsBytes bytes.
  auto body = ReadUpTo(*got->body, kMaxRobotsBytes, over);
  if (!body) {
    if (auto s = ctx.Check(); !s) return std::unexpected(s.error());
    return Robots::DisallowAll();
  }
  return RobotsForStatus(got->body->status(), *body);
}

std::expected<bool, FetchFailure> Fetcher::AllowedByRobots(const base::Context& ctx,
                                                           boost::urls::url_view url) {
  std::string host = base::ToLowerText(url.encoded_host_and_port());
  std::optional<Robots> robots;
  {
    // The lock covers the lookup and the store but not the download, so a slow site does not block
    // fetches from other hosts. Two threads that miss together may both read the file; the later
    // store wins.
    std::lock_guard lock(mu_);
    if (auto it = robots_.find(host); it != robots_.end()) robots = it->second;
  }
  if (!robots) {
    auto read = ReadRobots(ctx, host);
    // Returning before the store means a failure is not remembered and the next fetch asks again.
    // AllowAll and DisallowAll are results, not failures, and are kept.
    if (!read) return std::unexpected(std::move(read.error()));
    robots = *read;
    std::lock_guard lock(mu_);
    robots_.insert_or_assign(host, *read);
  }
  // Builds what the rules are matched against: an empty path becomes "/", and path "/a" with query
  // "x=1" becomes "/a?x=1".
  std::string_view path = url.encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string target = "/" + std::string(path);
  if (!url.encoded_query().empty()) target += "?" + std::string(url.encoded_query());
  return robots->Allowed(kRobotsAgent, target);
}

FetchResult Fetcher::Fetch(const base::Context& ctx, boost::urls::url_view url) {
  // 1. robots.txt.
  auto allowed = AllowedByRobots(ctx, url);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(Failed(kRobotsDisallowed));

  // 2. The page, within its own time.
  auto [page_ctx, cancel] = base::WithTimeout(ctx, kFetchTimeout);
  base::ScopedCancel end(cancel);
  // The page's time starts after robots.txt has been dealt with, so a slow robots.txt does not
  // shorten it.
  auto got = Get(page_ctx, url, kPageAccept);
  if (!got) {
    if (auto s = ctx.Check(); !s) return std::unexpected(s.error());
    return std::unexpected(
        Failed(got.error().Is(publichttp::kErrRejected) ? kRejectedDestination : kUnavailable));
  }
  http::ResponseStream& resp = *got->body;

  // 3 and 4. Status and media type, before the body.
  if (resp.status() < 200 || resp.status() > 299) {
    return std::unexpected(Failed(kHTTPError, resp.status()));
  }
  std::string type = MediaType(resp.headers().Value("Content-Type"));
  bool html = IsHTML(type);
  if (!html && !IsText(type)) return std::unexpected(Failed(kUnsupportedContent));

  // 5. The body, up to its limit.
  bool over = false;
  auto body = ReadUpTo(resp, kMaxBodyBytes, over);
  if (!body) {
    if (auto s = ctx.Check(); !s) return std::unexpected(s.error());
    return std::unexpected(Failed(kUnavailable));
  }
  if (over) return std::unexpected(Failed(kTooLarge));

  // 6. The part that is read: at most 1 MiB, ending before a character.
  bool truncated = body->size() > kMaxPrefixBytes;
  size_t cut = body->size();
  if (truncated) {
    // The byte at the cut exists, since the body is longer. If it continues a character, the cut
    // moves back to that character's first byte and drops it whole: with "€" at bytes 1048574 to
    // 1048576, the cut ends at 1048574.
    cut = kMaxPrefixBytes;
    while (cut > 0 && ContinuationByte((*body)[cut])) --cut;
  }
  std::string_view kept(body->data(), cut);
  // Only the kept part is checked, so bad bytes after the cut do not matter. A character split by
  // the cut would fail here.
  if (!base::ValidUtf8(kept)) return std::unexpected(Failed(kUnreadable));

  // 7. Pages.
  std::vector<std::string> pages;
  if (html) {
    if (!converter_) return std::unexpected(Failed(kUnavailable));
    // Conversion runs under the caller's context, so kFetchTimeout does not limit it.
    auto converted = converter_->ConvertHTML(ctx, kept);
    if (!converted) {
      if (auto s = ctx.Check(); !s) return std::unexpected(s.error());
      return std::unexpected(Failed(kUnreadable));
    }
    pages = std::move(*converted);
  } else {
    std::string_view text = runes::TrimSpace(kept);
    if (!text.empty()) pages = ingest::Pages(text);
  }
  // Reached with no pages when a text is blank or the converter returned an empty list.
  if (pages.empty()) return std::unexpected(Failed(kUnreadable));

  // 8. The result.
  Page page;
  page.url = got->url;
  // Links resolve against the address after redirects. Should it not parse, links stay empty, and
  // so does the title unless the HTML has one.
  auto final_url = boost::urls::parse_uri(got->url);
  if (final_url) page.title = std::string(final_url->encoded_host());
  std::string joined;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += pages[i];
  }
  if (final_url) page.links = Links(*final_url, joined);
  // Moved only now, because the loop above still reads `pages`.
  page.pages = std::move(pages);
  page.truncated = truncated;
  if (html) {
    if (std::string title = HtmlTitle(*body); !title.empty()) page.title = std::move(title);
  }
  return page;
}

}  // namespace ostrel::web
