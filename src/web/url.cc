#include "web/url.h"

#include <boost/url/parse.hpp>

#include "base/unicode.h"
#include "publichttp/address.h"
#include "runes/runes.h"

namespace ostrel::web {

namespace {

// Addresses as people paste them hold blanks and letters that the strict grammar refuses; they
// are escaped as a browser sends them.
std::string EscapeLoose(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b <= 0x20 ||
        std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace {

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// The normalising steps after parsing. Each change lays the address out anew, so only what
// differs is set.
std::expected<boost::urls::url, FetchError> Normalized(boost::urls::url u) {
  if (u.buffer().size() > kMaxURLBytes) return std::unexpected(Failed(kInvalidURL));
  if (u.has_scheme()) {
    std::string_view scheme = u.scheme();
    if (HasUpper(scheme)) {
      u.set_scheme(base::ToLowerText(scheme));
      scheme = u.scheme();
    }
    if (scheme == "http") {
      u.set_scheme("https");
      if (u.has_port() && u.port() == "80") u.remove_port();
    }
  }
  if (u.has_authority() && u.host_type() == boost::urls::host_type::name &&
      HasUpper(u.encoded_host())) {
    u.set_encoded_host(base::ToLowerText(u.encoded_host()));
  }
  if (u.has_port() && (u.port() == "443" || u.port().empty())) u.remove_port();
  if (u.has_fragment()) u.remove_fragment();
  if (u.has_authority() && u.encoded_path().empty()) u.set_path_absolute(true);
  if (!publichttp::ValidateURL(u)) return std::unexpected(Failed(kInvalidURL));
  return u;
}

}  // namespace

std::expected<boost::urls::url, FetchError> NormalizeURL(std::string_view raw) {
  if (raw.size() > kMaxURLBytes) return std::unexpected(Failed(kInvalidURL));
  std::string_view text = runes::TrimSpace(raw);
  auto parsed = boost::urls::parse_uri_reference(text);
  std::string escaped;
  if (!parsed) {
    escaped = EscapeLoose(text);
    parsed = boost::urls::parse_uri_reference(escaped);
    if (!parsed) return std::unexpected(Failed(kInvalidURL));
  }
  return Normalized(boost::urls::url(*parsed));
}

std::expected<boost::urls::url, FetchError> NormalizeLink(boost::urls::url_view base,
                                                          std::string_view target) {
  auto resolved = ResolveLink(base, target);
  if (!resolved) return std::unexpected(Failed(kInvalidURL));
  return Normalized(std::move(*resolved));
}

std::optional<boost::urls::url> ResolveLink(boost::urls::url_view base, std::string_view target) {
  auto ref = boost::urls::parse_uri_reference(target);
  if (!ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(base, *ref, out)) return std::nullopt;
  // Dot segments that climb above the root are dropped, as RFC 3986 has it; the library keeps
  // them.
  std::string_view path = out.encoded_path();
  size_t drop = 0;
  while (path.substr(drop).starts_with("/../")) drop += 3;
  if (path.substr(drop) == "/..") drop += 3;
  if (drop > 0) {
    std::string rest(path.substr(drop));
    out.set_encoded_path(rest.empty() ? "/" : rest);
  }
  return out;
}

}  // namespace ostrel::web
