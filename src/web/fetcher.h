// Reads one public web page for the web tools: honours the site's robots.txt (read once per
// host and kept for the fetcher's life, one turn), downloads the page through the public web
// client within its limits, and gives its text as pages with its title and links. Every
// failure is a FetchError with a short code; the caller's own context error passes unchanged.
//
//   web::Fetcher fetcher(std::make_shared<publichttp::Client>(), converter);
//   auto page = fetcher.Fetch(ctx, *web::NormalizeURL("https://example.com/"));
#pragma once

#include <boost/url/url_view.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "publichttp/client.h"
#include "web/fetch_error.h"
#include "web/robots.h"

namespace ostrel::web {

inline constexpr size_t kMaxBodyBytes = 5242880;
inline constexpr size_t kMaxPrefixBytes = 1048576;
inline constexpr std::chrono::seconds kFetchTimeout{30};
inline constexpr std::chrono::seconds kRobotsTimeout{10};
// The agent name that robots.txt groups are matched against.
inline constexpr std::string_view kRobotsAgent = "Ostrel";
// The site named in the User-Agent header unless the fetcher is given another.
inline constexpr std::string_view kMakerSite = "https://ostrel.ai";
inline constexpr std::string_view kPageAccept =
    "text/html, text/markdown, text/plain;q=0.9, application/json;q=0.8, application/xml;q=0.8";

struct Page {
  std::string url;  // the final address, after redirects
  std::string title;
  std::vector<std::string> pages;  // Markdown, in order
  std::vector<std::string> links;  // normalised, at most 500
  bool truncated = false;          // only the first 1 MiB was read
  bool operator==(const Page&) const = default;
};

using FetchResult = std::expected<Page, FetchFailure>;

// Markdown page texts of an HTML page, in order.
class HTMLConverter {
 public:
  virtual ~HTMLConverter() = default;
  virtual base::Result<std::vector<std::string>> ConvertHTML(const base::Context& ctx,
                                                             std::string_view html) const = 0;
};

class PageReader {
 public:
  virtual ~PageReader() = default;
  // `url` is already normalised (NormalizeURL).
  virtual FetchResult Fetch(const base::Context& ctx, boost::urls::url_view url) = 0;
};

class Fetcher : public PageReader {
 public:
  // `converter` may be null: HTML pages are then "unavailable".
  Fetcher(std::shared_ptr<publichttp::Client> client, std::shared_ptr<HTMLConverter> converter,
          std::string site = std::string(kMakerSite));

  FetchResult Fetch(const base::Context& ctx, boost::urls::url_view url) override;

 private:
  base::Result<publichttp::Response> Get(const base::Context& ctx, boost::urls::url_view url,
                                         std::string_view accept) const;
  std::expected<bool, FetchFailure> AllowedByRobots(const base::Context& ctx,
                                                    boost::urls::url_view url);
  std::expected<Robots, FetchFailure> ReadRobots(const base::Context& ctx,
                                                 const std::string& host) const;

  std::shared_ptr<publichttp::Client> client_;
  std::shared_ptr<HTMLConverter> converter_;
  std::string user_agent_;
  std::mutex mu_;  // guards robots_
  std::map<std::string, Robots, std::less<>> robots_;
};

}  // namespace ostrel::web
