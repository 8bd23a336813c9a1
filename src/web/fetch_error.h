// Why a web page could not be read: a short code that the web tools turn into a sentence for the
// model, and the HTTP status when the site answered with a failure.
//
//   FetchResult got = fetcher.Fetch(ctx, url);
//   if (!got) if (auto* e = std::get_if<FetchError>(&got.error())) ... e->code == "http_error"
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace ostrel::web {

inline constexpr std::string_view kInvalidURL = "invalid_url";
inline constexpr std::string_view kRejectedDestination = "rejected_destination";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kRobotsDisallowed = "robots_disallowed";
inline constexpr std::string_view kHTTPError = "http_error";
inline constexpr std::string_view kUnsupportedContent = "unsupported_content";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kUnreadable = "unreadable";

struct FetchError {
  std::string code;
  int status_code = 0;  // set for "http_error" only
  // "web fetch " and the code, and the status when there is one.
  std::string Message() const;
  bool operator==(const FetchError&) const = default;
};

inline FetchError Failed(std::string_view code, int status = 0) {
  return FetchError{std::string(code), status};
}

// What a fetch gives instead of its result: a FetchError, or the caller's own context error
// (passed through unchanged).
using FetchFailure = std::variant<FetchError, base::Error>;

}  // namespace ostrel::web
