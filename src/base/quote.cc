/*
 * Writes text as a quoted literal, escaping what would not show as itself. AppendQuoted copies
 * plain ASCII directly and decodes the rest one code point at a time; AppendEscapedRune then picks
 * the escape, also for the single rune of QuoteRune. Bytes that are not valid UTF-8 are kept as
 * hex escapes, so their values are not lost.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace ostrel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Goes from the highest digit down and keeps leading zeros: 0xA0 with four digits gives 00a0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Must come before the printable check, which would let the quote and the backslash through
  // bare. Only the quote in use is escaped, so a '"' stays as it is inside single quotes.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {  // the common case
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // Size 1 marks an invalid byte; a real U+FFFD takes three bytes and goes the other way. The
    // byte itself is written, because the decoded rune no longer tells which it was.
    if (r.size == 1 && r.rune == kReplacementRune) {
      out.append("\\x");
      AppendHex(out, b, 2);
    } else {
      AppendEscapedRune(out, r.rune, '"');
    }
    i += r.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  // Surrogates and values past the last code point have no UTF-8 form, so they are shown as
  // U+FFFD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace ostrel::base
