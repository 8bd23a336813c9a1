/*
 * Turns values into JSON text appended to a string. The free functions do the escaping and number
 * layout, and Writer's value calls add the commas around them. need_comma_ carries the separator
 * state from one call to the next: a value or a closing bracket sets it, an opening bracket or a
 * key clears it. Failures do not stop the output; the first is stored, and Finish returns it in
 * place of the text. Callers must pair each Begin with an End and put a Key before each member's
 * value.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"
#include "json/reader.h"

namespace ostrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte: 0 kept as is, 1 escaped in both modes, 2 escaped in kHtml mode only.
constexpr std::array<uint8_t, 128> MakeAsciiClass() {
  // Zero-filled, so bytes not named below, 0x7f among them, are kept as they are.
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 2;
  t['>'] = 2;
  t['&'] = 2;
  return t;
}
// Has entries for ASCII only; callers must rule out bytes from 0x80 before indexing.
constexpr auto kAsciiClass = MakeAsciiClass();

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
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
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// Writes the shortest digits of v (from the scientific form) in the Go layout.
void AppendShortest(std::string& out, const char* sci, const char* end, bool exponent_form) {
  if (exponent_form) {
    size_t n = end - sci;
    // "1e-07" becomes "1e-7"; "1e+21" and three-digit exponents stay.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci, n - 2);
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci, n);
    }
    return;
  }
  // Plain decimal from "[-]d[.ddd]e±XX": the shortest digits, padded with zeros as needed.
  const char* p = sci;
  // The sign goes out first so that digits holds digits alone; this also keeps the minus of -0.0,
  // written "-0".
  if (*p == '-') out.push_back(*p++);
  // Shortest scientific form needs at most 17 significant digits for a double, so 32 is enough.
  char digits[32];
  size_t nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  // from_chars does not accept a leading plus, so "e+20" is read from the 2 and "e-06" from the
  // minus.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.0000012345 arrives as "1.2345e-06": exp is -6 and point is -5, so five zeros go between
    // "0." and 12345.
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    // 1e20 has the single digit 1 and point 21, so 20 zeros follow it. No decimal point is written
    // for whole numbers.
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    // The point falls inside the digits: 3.14159 has point 1, which gives "3", "." and "14159".
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, nd - point);
  }
}

// Works in the type of v, because the shortest digits depend on it: 0.1f gives "0.1", while the
// same value widened to double would need many more digits.
template <typename F>
bool AppendFloating(std::string& out, F v, F low, F high) {
  if (!std::isfinite(v)) return false;
  F a = std::fabs(v);
  // Zero is below low too, so it is excluded by hand to be written as "0" and not in exponent
  // form.
  bool exponent_form = a != 0 && (a < low || a >= high);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  AppendShortest(out, buf, r.ptr, exponent_form);
  return true;
}

// Expects a NaN or an infinity; a finite v would be named as an infinity too.
std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of x is zero (exact as a yes/no answer).
inline uint64_t HasZero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Whether any of the 8 bytes at p needs a look: non-ASCII, below 0x20, '"', '\\', and in HTML
// mode '<', '>', '&'.
inline bool AnySpecial(const unsigned char* p, bool html) {
  uint64_t x;
  // memcpy allows p to have any alignment. Byte order does not matter, as the answer is only
  // whether some byte hits.
  std::memcpy(&x, p, 8);
  // Each term sets the high bit of a matching byte. XOR with a repeated character turns equal
  // bytes into zero. A borrow can mark the byte above a real hit as well, so hit must not be used
  // to find a position.
  uint64_t hit = (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | HasZero(x ^ (kOnes * '"')) |
                 HasZero(x ^ (kOnes * '\\'));
  if (html) {
    hit |= HasZero(x ^ (kOnes * '<')) | HasZero(x ^ (kOnes * '>')) | HasZero(x ^ (kOnes * '&'));
  }
  return hit != 0;
}

// The position of the first byte at or after i that needs a look (n when none does).
inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n, bool html) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);  // signed: bytes from 0x80 compare below too
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, below),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      m = _mm_or_si128(m,
                       _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    int mask = _mm_movemask_epi8(m);
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first special
    // byte.
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i + 8 <= n && !AnySpecial(p + i, html)) i += 8;
  // The word loop stops at the start of a block with a hit, or with fewer than 8 bytes left. The
  // byte at i may therefore be a plain one, and the caller must classify it.
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escape escape) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const bool html = escape == Escape::kHtml;
  out.push_back('"');
  // Bytes from start up to i are accepted but not yet copied. Each escape first flushes that run
  // and then moves start past the replaced bytes, so plain text is copied in long pieces.
  size_t start = 0, i = 0;
  while (i < n) {
    i = SkipPlain(p, i, n, html);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      uint8_t cls = kAsciiClass[c];
      // Steps over plain bytes that SkipPlain stopped at; they stay in the pending run.
      if (cls == 0 || (cls == 2 && !html)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      AppendAsciiEscape(out, c);
      start = ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // A valid character outside ASCII takes at least two bytes, so size 1 here means a bad byte.
    // Only that byte is replaced, and decoding resumes at the next one.
    if (r.size == 1) {  // an invalid byte
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) { return AppendFloating(out, v, 1e-6, 1e21); }

// The bounds are floats on purpose: 1e-6f is slightly below the double 1e-6, so a double bound
// would push it into exponent form.
bool AppendFloat(std::string& out, float v) { return AppendFloating(out, v, 1e-6f, 1e21f); }

base::Status AppendCompact(std::string& out, std::string_view raw, Escape escape) {
  // Runs before anything is appended. The loop below relies on it: in valid JSON a backslash has a
  // byte after it, so raw[++i] stays in range.
  if (auto s = Validate(raw); !s) return s;
  const size_t n = raw.size();
  // Enough when nothing is escaped; with kHtml one '<' grows to six bytes and the string may have
  // to grow again.
  out.reserve(out.size() + n);
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == '\\') {  // an escape: copy it and the escaped byte
      out.push_back('\\');
      out.push_back(raw[++i]);
      continue;
    }
    if (c == '"') in_string = false;
    if (escape == Escape::kHtml) {
      if (c == '<' || c == '>' || c == '&') {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Clearing the lowest bit of the third byte
      // matches both.
      if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(raw[i + 2]) & ~1) == 0xA8) {
        out.append(static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return {};
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  // The comma may already be in out_, but the stored error makes Finish discard the text.
  if (!AppendDouble(out_, v)) {
    Fail(base::Error(kUnsupportedValue, "json: unsupported value: " + NonFiniteText(v)));
  }
}

void Writer::Float(float v) {
  BeforeValue();
  if (!AppendFloat(out_, v)) {
    Fail(base::Error(kUnsupportedValue, "json: unsupported value: " + NonFiniteText(v)));
  }
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, escape_);
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  if (json.empty()) {
    out_.append("null");
    return;
  }
  if (auto s = AppendCompact(out_, json, escape_); !s) {
    // Keeps the validation error as the cause, so a caller can test for the unsupported value or
    // for the reason beneath it.
    Fail(base::Error::Caused(kUnsupportedValue, "json: invalid raw value", s.error()));
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  ++depth_;
}

void Writer::Key(std::string_view key) {
  if (need_comma_) out_.push_back(',');
  // Keys go straight to AppendString, not through String, whose BeforeValue would set need_comma_
  // and put a comma after the colon.
  AppendString(out_, key, escape_);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  // Set even after an empty object: the object is itself a value, so what follows it in the parent
  // needs a comma.
  need_comma_ = true;
  --depth_;
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  ++depth_;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  --depth_;
}

void Writer::Fail(base::Error error) {
  if (!error_) error_ = std::move(error);
}

base::Result<std::string> Writer::Finish() && {
  // Checked before the depth, so an encoding that was abandoned after a failure reports that
  // failure and not the missing brackets.
  if (error_) return base::Fail(std::move(*error_));
  if (depth_ != 0) return base::Fail("json: unbalanced object or array");
  return std::move(out_);
}

}  // namespace ostrel::json
