/*
 * Parses JSON by moving one cursor, pos_, forward over the text, with no tree built. Each Read
 * method skips blanks, checks its grammar and leaves pos_ just past the value. On a bad byte pos_
 * normally rests on that byte, because UnexpectedByte builds its message from there. Containers
 * are read by a Begin call followed by repeated Next calls. These share depth_ and started_, which
 * Enter raises and the closing bracket lowers. Skip drives all of these over a whole value, and
 * Validate and ReadRaw are built on it.
 */
#include "json/reader.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace ostrel::json {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// How many of the eight bytes at p are plain string content before the first that is not (a
// quote, backslash, control byte or byte of a multi-byte sequence): long strings are scanned a
// word at a time. Each test marks the first such byte exactly (a borrow only runs upwards from
// a byte it marks), and the word is read little-end first.
size_t PlainBytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t w;
  // memcpy because p can have any alignment. The caller must guarantee eight readable bytes.
  std::memcpy(&w, p, sizeof w);
  // Subtracting 1 from a zero byte borrows and sets its high bit, while & ~v drops bytes whose
  // high bit was set already (0x81 - 1 = 0x80 is not reported). The XORs below turn each quote or
  // backslash into a zero byte for this test.
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // With its high bit clear, a byte below 0x20 keeps it set in w - 0x20 per byte.
  const uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |
                           has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
  if (special == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    // The marks sit on bit 7 of their bytes. For abc"defg the lowest mark is bit 31, and 31 / 8 =
    // 3 plain bytes.
    return static_cast<size_t>(std::countr_zero(special)) / 8;
  }
  // On other byte orders the lowest bit is not the first byte, so report no plain bytes:
  // ReadString then checks one byte itself and tries again, slower but still moving forward.
  return 0;
}

// A byte as the messages show it: 'x', or an escape for bytes that do not print.
std::string QuoteByte(char c) {
  auto b = static_cast<unsigned char>(c);
  // Tested before the printable range, which would otherwise show the quote as '''.
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      // Two hex digits, high half first: 0xEF gives '\xef'.
      return std::string{'\'', '\\', 'x', kHex[b >> 4], kHex[b & 0xF], '\''};
  }
}

}  // namespace

// Skip accepts one value and ignores what follows it, so ExpectEnd is what refuses "{} {}".
base::Status Validate(std::string_view text) {
  Reader r(text);
  if (auto s = r.Skip(); !s) return s;
  return r.ExpectEnd();
}

std::string_view Reader::KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kInvalid:
      break;
  }
  return "invalid value";
}

base::Error Reader::SyntaxError(std::string_view what) const {
  return base::Error(kSyntaxError, std::string(what));
}

// Running out of text takes precedence over the context, so callers may pass a context without
// checking for the end first. Reading text_[pos_] depends on this test.
base::Error Reader::UnexpectedByte(std::string_view context) const {
  if (pos_ >= text_.size()) return SyntaxError("unexpected end of JSON input");
  return SyntaxError("invalid character " + QuoteByte(text_[pos_]) + " " + std::string(context));
}

void Reader::SkipBlanks() {
  while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
}

// Consumes c on a match alone. On a mismatch pos_ stays on the offending byte, after any blanks,
// so that the message names it.
base::Status Reader::Expect(char c, std::string_view context) {
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return {};
  }
  return base::Fail(UnexpectedByte(context));
}

// Looks at one byte and consumes nothing but blanks. The kind is a forecast, not a check: "nope"
// gives kNull here and fails later in ReadNull.
Reader::Kind Reader::Peek() {
  SkipBlanks();
  if (pos_ >= text_.size()) return Kind::kInvalid;
  char c = text_[pos_];
  switch (c) {
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    default:
      return c == '-' || IsDigit(c) ? Kind::kNumber : Kind::kInvalid;
  }
}

base::Status Reader::ReadNull() {
  SkipBlanks();
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return {};
  }
  // The whole word did not match, so walk it again to put pos_ on the first wrong byte: "nulx"
  // reports 'x' (expecting 'l'), and "nul" reports the end of the input. The loop cannot run to
  // its end, since the test above would have matched.
  if (pos_ < text_.size() && text_[pos_] == 'n') {
    ++pos_;
    for (char want : std::string_view("ull")) {
      if (pos_ >= text_.size() || text_[pos_] != want) {
        return base::Fail(
            UnexpectedByte(std::string("in literal null (expecting '") + want + "')"));
      }
      ++pos_;
    }
  }
  return base::Fail(UnexpectedByte("looking for beginning of value"));
}

base::Result<bool> Reader::ReadBool() {
  SkipBlanks();
  std::string_view word;
  if (pos_ < text_.size() && text_[pos_] == 't') word = "true";
  if (pos_ < text_.size() && text_[pos_] == 'f') word = "false";
  // Still empty means that neither 't' nor 'f' stands here, or that the text has ended.
  if (word.empty()) return base::Fail(UnexpectedByte("looking for beginning of value"));
  ++pos_;
  for (char want : word.substr(1)) {
    if (pos_ >= text_.size() || text_[pos_] != want) {
      return base::Fail(UnexpectedByte(std::string("in literal ") + std::string(word) +
                                       " (expecting '" + want + "')"));
    }
    ++pos_;
  }
  return word == "true";
}

// Returns a view into the text, not a copy, so it lives no longer than the text does. No
// conversion or range check happens here. For "-1.5e3" the sign, the integer part, the fraction
// and the exponent are passed in turn.
base::Result<std::string_view> Reader::ReadNumber() {
  SkipBlanks();
  const size_t start = pos_;
  const size_t n = text_.size();
  if (pos_ < n && text_[pos_] == '-') ++pos_;
  if (pos_ >= n) return base::Fail(UnexpectedByte("in numeric literal"));
  if (text_[pos_] == '0') {
    // A leading zero ends the integer part. For "01" the literal is "0", and the '1' is left for
    // the caller to refuse as a missing comma or as extra text.
    ++pos_;
  } else if (IsDigit(text_[pos_])) {
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  } else {
    // An unmoved pos_ means that no minus was read, so this is no number at all. After a minus, it
    // is a broken one.
    return base::Fail(
        UnexpectedByte(start == pos_ ? "looking for beginning of value" : "in numeric literal"));
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !IsDigit(text_[pos_])) {
      return base::Fail(UnexpectedByte("after decimal point in numeric literal"));
    }
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(text_[pos_])) {
      return base::Fail(UnexpectedByte("in exponent of numeric literal"));
    }
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

base::Status Reader::ReadHex4(uint32_t* v) {
  *v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) return base::Fail(UnexpectedByte(""));
    char c = text_[pos_];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return base::Fail(UnexpectedByte("in \\u hexadecimal character escape"));
    }
    *v = *v << 4 | d;
    ++pos_;
  }
  return {};
}

// Unescaped runs are copied in one append each, when an escape, an invalid byte or the closing
// quote ends them. *out is not cleared first, and after a failure it may hold the part decoded so
// far.
base::Status Reader::ReadString(std::string* out) {
  SkipBlanks();
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return base::Fail(UnexpectedByte("looking for beginning of value"));
  }
  ++pos_;
  const size_t n = text_.size();
  // First byte not yet copied to *out. Any path that writes something else must flush from here
  // and then move start past what it replaced, or bytes are lost or doubled.
  size_t start = pos_;
  // Past a multi-byte sequence the next word is likely not plain either (text in a script
  // other than Latin): words are tried again after the next ASCII byte.
  bool words = true;
  while (true) {
    // Needs eight bytes left in the text, since PlainBytes reads a full word. The tail goes
    // through the byte tests below.
    while (words && pos_ + 8 <= n) {
      const size_t plain = PlainBytes(text_.data() + pos_);
      pos_ += plain;
      if (plain < 8) break;
    }
    if (pos_ >= n) return base::Fail(SyntaxError("unexpected end of JSON input"));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out->append(text_.substr(start, pos_ - start));
      ++pos_;
      return {};
    }
    if (c < 0x20) return base::Fail(UnexpectedByte("in string literal"));
    if (c < 0x80 && c != '\\') {
      ++pos_;
      words = true;
      continue;
    }
    if (c >= 0x80) {
      words = false;
      base::DecodedRune r = base::DecodeRune(text_.substr(pos_));
      // Since c is at least 0x80, a size of 1 cannot be a valid character. Only this one byte is
      // replaced, and decoding resumes at the next.
      if (r.size == 1) {  // an invalid byte reads as U+FFFD
        out->append(text_.substr(start, pos_ - start));
        out->append("\xEF\xBF\xBD");
        start = ++pos_;
      } else {
        pos_ += r.size;
      }
      continue;
    }
    // An escape.
    out->append(text_.substr(start, pos_ - start));
    ++pos_;
    if (pos_ >= n) return base::Fail(SyntaxError("unexpected end of JSON input"));
    char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out->push_back(e);
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        uint32_t u;
        if (auto s = ReadHex4(&u); !s) return s;
        char32_t rune = u;
        if (u >= 0xD800 && u < 0xDC00) {
          // A high surrogate pairs with an escaped low one that follows; alone it is U+FFFD.
          rune = base::kReplacementRune;
          if (text_.substr(pos_, 2) == "\\u") {
            // Points at the backslash of the second escape, so that it can be read again.
            size_t save = pos_;
            pos_ += 2;
            uint32_t low;
            if (auto s = ReadHex4(&low); !s) return s;
            if (low >= 0xDC00 && low < 0xE000) {
              // Each half carries ten bits: D83D and DE42 give 0x10000 + (0x3D << 10) + 0x242 =
              // 0x1F642.
              rune = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // not a pair: the next escape stands on its own
            }
          }
        } else if (u >= 0xDC00 && u < 0xE000) {
          rune = base::kReplacementRune;
        }
        base::AppendRune(*out, rune);
        break;
      }
      default:
        // pos_ is already past the byte, so step back for the message to show it.
        --pos_;
        return base::Fail(UnexpectedByte("in string escape code"));
    }
    start = pos_;
  }
}

// A depth of kMaxDepth passes and one more fails. The opening byte has been consumed by now, so
// UnexpectedByte would name the wrong one; hence the parameter.
base::Status Reader::Enter(char open) {
  if (++depth_ > kMaxDepth) {
    return base::Fail(
        SyntaxError("invalid character " + QuoteByte(open) + " exceeded max nesting depth"));
  }
  started_.push_back(false);
  return {};
}

base::Status Reader::BeginObject() {
  if (auto s = Expect('{', "looking for beginning of value"); !s) return s;
  return Enter('{');
}

// Needs an open object, as started_.back() is read. The closing brace is looked for before the
// comma, so "{}" ends at once, while in {"a":1,} the brace after the comma falls through to the
// key test and is refused. Each true result replaces *key.
base::Result<bool> Reader::NextMember(std::string* key) {
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    --depth_;
    started_.pop_back();
    return false;
  }
  if (started_.back()) {
    if (auto s = Expect(',', "after object key:value pair"); !s) return base::Fail(s.error());
    SkipBlanks();
  }
  started_.back() = true;
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    return base::Fail(UnexpectedByte("looking for beginning of object key string"));
  }
  key->clear();
  if (auto s = ReadString(key); !s) return base::Fail(s.error());
  if (auto s = Expect(':', "after object key"); !s) return base::Fail(s.error());
  return true;
}

base::Status Reader::BeginArray() {
  if (auto s = Expect('[', "looking for beginning of value"); !s) return s;
  return Enter('[');
}

// True means that a value is due, not that one is there. For "[1,]" the second call takes the
// comma and gives true, and reading the value then fails on ']'.
base::Result<bool> Reader::NextElement() {
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    started_.pop_back();
    return false;
  }
  if (started_.back()) {
    if (auto s = Expect(',', "after array element"); !s) return base::Fail(s.error());
  }
  started_.back() = true;
  return true;
}

base::Status Reader::Skip() {
  // Iterative, so that deep nesting costs heap rather than stack.
  std::vector<bool> is_object;
  // Takes string values and keys alike; the content is decoded for its checks and dropped.
  std::string scratch;
  while (true) {
    switch (Peek()) {
      case Kind::kNull:
        if (auto s = ReadNull(); !s) return s;
        break;
      case Kind::kBool:
        if (auto b = ReadBool(); !b) return base::Fail(b.error());
        break;
      case Kind::kNumber:
        if (auto n = ReadNumber(); !n) return base::Fail(n.error());
        break;
      case Kind::kString:
        scratch.clear();
        if (auto s = ReadString(&scratch); !s) return s;
        break;
      case Kind::kArray:
        if (auto s = BeginArray(); !s) return s;
        is_object.push_back(false);
        break;
      case Kind::kObject:
        if (auto s = BeginObject(); !s) return s;
        is_object.push_back(true);
        break;
      case Kind::kInvalid:
        return base::Fail(UnexpectedByte("looking for beginning of value"));
    }
    // Close what ends here; stop before the next value to read.
    while (true) {
      // Holds just the containers opened by this call, so a Skip inside a caller's array stops
      // after its own value and leaves the array open.
      if (is_object.empty()) return {};
      // A container just opened is asked for its first item here too, which closes an empty one.
      // In "[[1]]", after the 1, two rounds close both arrays. more itself tells failure, *more
      // whether an item follows.
      auto more = is_object.back() ? NextMember(&scratch) : NextElement();
      if (!more) return base::Fail(more.error());
      if (*more) break;
      is_object.pop_back();
    }
  }
}

base::Result<std::string_view> Reader::ReadRaw() {
  SkipBlanks();
  // Taken after the blanks, so the result starts at the value's first byte. Skip stops right after
  // its last one, which keeps trailing blanks out.
  size_t start = pos_;
  if (auto s = Skip(); !s) return base::Fail(s.error());
  return text_.substr(start, pos_ - start);
}

bool Reader::AtEnd() {
  SkipBlanks();
  return pos_ >= text_.size();
}

base::Status Reader::ExpectEnd() {
  if (AtEnd()) return {};
  return base::Fail(UnexpectedByte("after top-level value"));
}

}  // namespace ostrel::json
