/*
 * Decides whether a string has a given format, using the input bytes alone and reporting only yes
 * or no. UUIDs, hostnames and e-mail addresses are checked by direct scans, while URIs go through
 * UriParser, which is built afresh for each call. Its methods mirror grammar rules and share one
 * cursor: a rule that matches leaves the cursor after its text, and the caller continues from
 * there. The IPv6 check serves both IsIp and the bracketed hosts of URIs.
 */
#include "validate/formats.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace ostrel::validate {
namespace {

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// Reads s[i] without a bounds check, so the caller must have made sure that from + n does not
// exceed the size.
bool HexRun(std::string_view s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i) {
    if (!Hex(s[i])) return false;
  }
  return true;
}

bool IsIpv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && Digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // A dot after the fourth part is refused here, so neither "1.2.3.4." nor a fifth part gets
    // through.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// The zone is cut off first because inet_pton does not take one. With no '%', zone is npos and
// substr returns the whole text. An empty zone, as in "fe80::1%", fails.
bool IsIpv6(std::string_view s) {
  size_t zone = s.find('%');
  // A copy is needed because inet_pton wants a NUL-terminated string, which a string_view does not
  // promise.
  std::string address(s.substr(0, zone));
  if (zone != std::string_view::npos) {
    std::string_view id = s.substr(zone + 1);
    if (id.empty()) return false;
  }
  in6_addr out;
  return inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

// RFC 3986 by recursive descent over bytes; every alternative restores the position it failed
// at, so the grammar's ordered choices read as written.
class UriParser {
 public:
  explicit UriParser(std::string_view s) : s_(s) {}

  bool Uri() {
    size_t start = i_;
    if (!(Scheme() && Take(':') && HierPart())) {
      i_ = start;
      return false;
    }
    if (Take('?') && !Query()) return false;
    if (Take('#') && !Fragment()) return false;
    if (i_ != s_.size()) {
      i_ = start;
      return false;
    }
    return true;
  }

  bool UriReference() { return Uri() || RelativeRef(); }

 private:
  // Returns NUL at the end of input, but the text may hold a NUL byte itself, so End() is what
  // tells the two apart.
  char At() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool End() const { return i_ >= s_.size(); }
  bool Take(char c) {
    if (!End() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool TakeIf(bool (*pred)(char)) {
    if (!End() && pred(s_[i_])) {
      ++i_;
      return true;
    }
    return false;
  }
  static bool UnreservedChar(char c) {
    return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
  }
  static bool SubDelimChar(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos && c != '\0';
  }
  bool Unreserved() { return TakeIf(UnreservedChar); }
  bool SubDelims() { return TakeIf(SubDelimChar); }
  // Takes all three characters or none. No other character rule accepts '%', so a malformed escape
  // such as "%zz" stops the enclosing rule and the URI is refused.
  bool PctEncoded() {
    if (i_ + 2 < s_.size() && s_[i_] == '%' && Hex(s_[i_ + 1]) && Hex(s_[i_ + 2])) {
      i_ += 3;
      pct_found_ = true;
      return true;
    }
    return false;
  }
  bool Pchar() { return Unreserved() || PctEncoded() || SubDelims() || Take(':') || Take('@'); }

  bool Scheme() {
    size_t start = i_;
    if (TakeIf(Alpha)) {
      while (TakeIf(Alpha) || TakeIf(Digit) || Take('+') || Take('-') || Take('.')) {
      }
      // The colon is only looked at, not consumed; Uri() takes it.
      if (At() == ':') return true;
    }
    i_ = start;
    return false;
  }

  bool HierPart() {
    size_t start = i_;
    if (Take('/') && Take('/') && Authority() && PathAbempty()) return true;
    i_ = start;
    return PathAbsolute() || PathRootless() || PathEmpty();
  }

  bool RelativeRef() {
    size_t start = i_;
    if (!RelativePart()) return false;
    if (Take('?') && !Query()) {
      i_ = start;
      return false;
    }
    if (Take('#') && !Fragment()) {
      i_ = start;
      return false;
    }
    if (i_ != s_.size()) {
      i_ = start;
      return false;
    }
    return true;
  }

  bool RelativePart() {
    size_t start = i_;
    if (Take('/') && Take('/') && Authority() && PathAbempty()) return true;
    i_ = start;
    return PathAbsolute() || PathNoscheme() || PathEmpty();
  }

  bool AuthorityEnd() const { return End() || At() == '?' || At() == '#' || At() == '/'; }

  bool Authority() {
    size_t start = i_;
    // Userinfo() succeeds only in front of an '@' and otherwise rewinds. For "host:8080/" it runs
    // through "host:8080", meets the slash and goes back, so that Host() and Port() read the same
    // text.
    if (Userinfo() && !Take('@')) {
      i_ = start;
      return false;
    }
    if (!Host()) {
      i_ = start;
      return false;
    }
    if (Take(':') && !Port()) {
      i_ = start;
      return false;
    }
    if (!AuthorityEnd()) {
      i_ = start;
      return false;
    }
    return true;
  }

  bool Userinfo() {
    size_t start = i_;
    for (;;) {
      if (Unreserved() || PctEncoded() || SubDelims() || Take(':')) continue;
      if (At() == '@') return true;
      i_ = start;
      return false;
    }
  }

  bool Host() {
    size_t start = i_;
    // Cleared because user info before the host may have set it; only escapes within the host call
    // for the UTF-8 check.
    pct_found_ = false;
    if ((At() == '[' && IpLiteral()) || RegName()) {
      // Leaves the cursor where it is on failure; Authority() rewinds it.
      if (pct_found_ && !PercentDecodesToUtf8(s_.substr(start, i_ - start))) return false;
      return true;
    }
    return false;
  }

  // Whether the percent-decoded text is well-formed UTF-8 (no overlongs, no surrogates).
  static bool PercentDecodesToUtf8(std::string_view raw) {
    std::string out;
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '%' && k + 2 < raw.size()) {
        // stoi cannot throw here: the caller passes text the grammar has matched, where two hex
        // digits follow each '%'.
        out += static_cast<char>(std::stoi(std::string(raw.substr(k + 1, 2)), nullptr, 16));
        k += 2;
      } else {
        out += raw[k];
      }
    }
    size_t k = 0;
    while (k < out.size()) {
      unsigned char c = out[k];
      if (c < 0x80) {
        ++k;
        continue;
      }
      // The number of continuation bytes after the lead byte, with cp collecting the payload bits.
      // For C3 A9, n is 1 and cp goes from 3 to (3 << 6) | 0x29 = 0xE9.
      int n;
      uint32_t cp;
      if ((c & 0xE0) == 0xC0) {
        n = 1, cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        n = 2, cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        n = 3, cp = c & 0x07;
      } else {
        return false;
      }
      // A sequence cut short by the end of the text is refused before its missing bytes would be
      // read.
      if (k + n >= out.size()) return false;
      for (int j = 1; j <= n; ++j) {
        unsigned char cc = out[k + j];
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Each length has a smallest value it may encode: C0 80 decodes to 0, below 0x80, and so is
      // overlong.
      if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return false;
      }
      k += n + 1;
    }
    return true;
  }

  bool Port() {
    size_t start = i_;
    for (;;) {
      if (TakeIf(Digit)) continue;
      if (AuthorityEnd()) return true;
      i_ = start;
      return false;
    }
  }

  // Each alternative must reach the closing bracket, else the next one starts again just after the
  // opening one. "[fe80::1%25en0]" fails the first at '%' and matches the second.
  bool IpLiteral() {
    size_t start = i_;
    if (Take('[')) {
      size_t j = i_;
      if (Ipv6Address() && Take(']')) return true;
      i_ = j;
      if (Ipv6AddrZ() && Take(']')) return true;
      i_ = j;
      if (IpvFuture() && Take(']')) return true;
    }
    i_ = start;
    return false;
  }

  // Gathers the longest run of characters an address can contain and leaves the judgement to
  // IsIpv6.
  bool Ipv6Address() {
    size_t start = i_;
    while (TakeIf(Hex) || Take(':') || Take('.')) {
    }
    if (IsIpv6(s_.substr(start, i_ - start)) &&
        s_.substr(start, i_ - start).find('%') == std::string_view::npos) {
      return true;
    }
    i_ = start;
    return false;
  }

  // Inside a URI the zone separator is itself escaped as "%25", unlike the bare '%' that IsIpv6
  // accepts.
  bool Ipv6AddrZ() {
    size_t start = i_;
    if (Ipv6Address() && Take('%') && Take('2') && Take('5') && ZoneId()) return true;
    i_ = start;
    return false;
  }

  bool ZoneId() {
    size_t start = i_;
    while (Unreserved() || PctEncoded()) {
    }
    if (i_ > start) return true;
    i_ = start;
    return false;
  }

  bool IpvFuture() {
    size_t start = i_;
    if (Take('v') && TakeIf(Hex)) {
      while (TakeIf(Hex)) {
      }
      if (Take('.')) {
        int n = 0;
        while (Unreserved() || SubDelims() || Take(':')) ++n;
        if (n >= 1) return true;
      }
    }
    i_ = start;
    return false;
  }

  // May match nothing, which is what allows an empty host. It stops before a colon so that
  // Authority() can read the port.
  bool RegName() {
    size_t start = i_;
    for (;;) {
      if (Unreserved() || PctEncoded() || SubDelims()) continue;
      if (At() == ':' && !End()) return true;
      if (AuthorityEnd()) return true;
      i_ = start;
      return false;
    }
  }

  bool PathEnd() const { return End() || At() == '?' || At() == '#'; }

  // Cannot fail, as a segment may be empty; this is why paths like "/a//b" are accepted.
  void Segment() {
    while (Pchar()) {
    }
  }

  bool SegmentNz() {
    if (!Pchar()) return false;
    Segment();
    return true;
  }

  // Leaves out ':' so that a relative path cannot begin with something that reads as a scheme.
  bool SegmentNzNc() {
    size_t start = i_;
    while (Unreserved() || PctEncoded() || SubDelims() || Take('@')) {
    }
    return i_ > start;
  }

  bool PathAbempty() {
    size_t start = i_;
    while (Take('/')) Segment();
    if (PathEnd()) return true;
    i_ = start;
    return false;
  }

  // Accepts "/" alone, but after it the first segment must be non-empty before further slashes are
  // taken; otherwise "//x" would count as a path rather than an authority.
  bool PathAbsolute() {
    size_t start = i_;
    if (Take('/')) {
      if (SegmentNz()) {
        while (Take('/')) Segment();
      }
      if (PathEnd()) return true;
    }
    i_ = start;
    return false;
  }

  bool PathNoscheme() {
    size_t start = i_;
    if (SegmentNzNc()) {
      while (Take('/')) Segment();
      if (PathEnd()) return true;
    }
    i_ = start;
    return false;
  }

  // Here the first segment may contain a colon, as "isbn:0451450523" does in
  // "urn:isbn:0451450523".
  bool PathRootless() {
    size_t start = i_;
    if (SegmentNz()) {
      while (Take('/')) Segment();
      if (PathEnd()) return true;
    }
    i_ = start;
    return false;
  }

  bool PathEmpty() const { return PathEnd(); }

  // Stops in front of '#' without consuming it, leaving it for the caller to start the fragment.
  bool Query() {
    size_t start = i_;
    for (;;) {
      if (Pchar() || Take('/') || Take('?')) continue;
      if (At() == '#' || End()) return true;
      i_ = start;
      return false;
    }
  }

  bool Fragment() {
    size_t start = i_;
    for (;;) {
      if (Pchar() || Take('/') || Take('?')) continue;
      if (End()) return true;
      i_ = start;
      return false;
    }
  }

  // Only a view: the text must outlive the parser.
  std::string_view s_;
  size_t i_ = 0;
  bool pct_found_ = false;
};

}  // namespace

bool IsUuid(std::string_view s) {
  // Has to come first, since the dash positions and HexRun index the string unchecked. The groups
  // begin one past each dash: 0, 9, 14, 19 and 24.
  if (s.size() != 36) return false;
  for (size_t dash : {8, 13, 18, 23}) {
    if (s[dash] != '-') return false;
  }
  return HexRun(s, 0, 8) && HexRun(s, 9, 4) && HexRun(s, 14, 4) && HexRun(s, 19, 4) &&
         HexRun(s, 24, 12);
}

bool IsTrimmedUuid(std::string_view s) { return s.size() == 32 && HexRun(s, 0, 32); }

bool IsHostname(std::string_view s) {
  if (s.size() > 253) return false;
  if (s.ends_with('.')) s.remove_suffix(1);
  bool all_digits = false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') {
      return false;
    }
    // Reset for each label, so after the loop it describes the last one only: "example.123" is
    // refused, "123.example" is not.
    all_digits = true;
    for (char c : part) {
      if (!Alpha(c) && !Digit(c) && c != '-') return false;
      all_digits = all_digits && Digit(c);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_digits;
}

bool IsEmail(std::string_view s) {
  // Splits at the first '@'. A second one falls into the domain, whose labels do not allow it, so
  // "a@b@c" fails.
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  static constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
  for (char c : s.substr(0, at)) {
    if (!Alpha(c) && !Digit(c) && kLocal.find(c) == std::string_view::npos) return false;
  }
  std::string_view domain = s.substr(at + 1);
  if (domain.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    // A final dot leaves an empty label and is refused here, unlike in IsHostname.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!Alpha(c) && !Digit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool IsIp(std::string_view s, int version) {
  if (version == 4) return IsIpv4(s);
  if (version == 6) return IsIpv6(s);
  if (version == 0) return IsIpv4(s) || IsIpv6(s);
  // An unknown version matches nothing rather than falling back to either form.
  return false;
}

bool IsUri(std::string_view s) { return UriParser(s).Uri(); }

bool IsUriRef(std::string_view s) { return UriParser(s).UriReference(); }

}  // namespace ostrel::validate
