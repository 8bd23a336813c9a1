// The one form of a web address that the web tools compare, cache and fetch: https, host in
// lower case, no default port, no fragment, a path of at least "/".
//
//   auto u = web::NormalizeURL("HTTP://Example.com:80/a#b");  // https://example.com/a
//   auto link = web::ResolveLink(*u, "../c?d");                // https://example.com/c?d
#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "web/fetch_error.h"

namespace ostrel::web {

inline constexpr size_t kMaxURLBytes = 2048;

// The normalised address, or the FetchError "invalid_url" (too long, unparsable, or not an
// https address on port 443 without user information once normalised). Path and query keep
// their case and form.
std::expected<boost::urls::url, FetchError> NormalizeURL(std::string_view raw);

// `target` resolved against `base` and normalised as NormalizeURL does.
std::expected<boost::urls::url, FetchError> NormalizeLink(boost::urls::url_view base,
                                                          std::string_view target);

// `target` resolved against `base`; nullopt when it does not parse or resolve.
std::optional<boost::urls::url> ResolveLink(boost::urls::url_view base, std::string_view target);

}  // namespace ostrel::web
