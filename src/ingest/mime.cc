/*
 * Reads the syntax of e-mail messages in steps that the caller chains. ReadMessage cuts the data
 * at the first blank line into header fields and a body; a field's value then goes to
 * ParseMediaType or DecodeWords, and the body to the decoder of its transfer encoding. The body is
 * a view into the caller's data, which must outlive the message, while the fields are copies.
 * Nothing is kept between calls.
 */
#include "ingest/mime.h"

#include "base/unicode.h"
#include "ingest/base64.h"
#include "ingest/charset.h"

namespace ostrel::ingest {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Line ends go as well as blanks, on both sides; the result is a view into the same text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (Blank(s.front()) || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (Blank(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 2045 token characters.
bool TokenChar(char c) {
  // "*", "%" and the single quote pass, so a name like "name*0*" and a value like "utf-8''a%20b"
  // are each read as one token.
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Gives -1 for anything but a hex digit; callers must test both digits before they combine them.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict, unlike DecodeQuotedPrintable: a "%" without two hex digits after it fails the whole
// value. "a%20b" gives "a b", "a%2" gives nullopt.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]);
      int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "charset'language'%XX..." of an RFC 2231 value.
std::optional<std::string> ExtendedValue(std::string_view v) {
  // In "utf-8'en'%C3%A9" the quotes are at 5 and 8: the charset is what stands before the first,
  // the bytes start after the second, and the language between them is dropped.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset(v.substr(0, q1));
  auto bytes = PercentDecode(v.substr(q2 + 1));
  if (!bytes) return std::nullopt;
  // Without a charset there is nothing to convert from, so the bytes are returned as they are.
  if (charset.empty()) return bytes;
  return CharsetDecode(*bytes, charset);
}

}  // namespace

// A field that is there but empty gives the same result as a missing one; Has tells them apart.
std::string MimeHeader::Get(std::string_view name) const {
  std::string want = base::ToLowerText(name);
  for (const auto& [k, v] : fields) {
    if (base::ToLowerText(k) == want) return v;
  }
  return "";
}

bool MimeHeader::Has(std::string_view name) const {
  std::string want = base::ToLowerText(name);
  for (const auto& f : fields) {
    if (base::ToLowerText(f.first) == want) return true;
  }
  return false;
}

std::optional<MimeMessage> ReadMessage(std::string_view data) {
  MimeMessage m;
  size_t pos = 0;
  // Hands out the next line without its "\n" or "\r\n". A last line without a line end leaves pos
  // one past the size, hence the std::min before the body is cut: substr would throw on such a
  // position.
  auto next_line = [&](std::string_view& line) {
    if (pos >= data.size()) return false;
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    line = data.substr(pos, end - pos);
    if (line.ends_with("\r")) line.remove_suffix(1);
    pos = end + 1;
    return true;
  };
  std::string_view line;
  bool any = false;
  while (true) {
    if (!next_line(line)) {
      // Data may end without a blank line, and the body is then empty, but at least one field must
      // have been read.
      if (!any) return std::nullopt;
      pos = data.size();
      break;
    }
    if (line.empty()) break;
    // A continuation line is joined to the latest field with one blank, however deep its indent. A
    // line of blanks only adds nothing and does not end the header, since only a truly empty line
    // does.
    if (Blank(line[0])) {
      if (m.header.fields.empty()) return std::nullopt;
      std::string& value = m.header.fields.back().second;
      std::string_view more = TrimBlanks(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    for (char c : name) {
      if (c <= 0x20 || c >= 0x7f) return std::nullopt;  // field names are printable ASCII
    }
    m.header.fields.emplace_back(std::string(name),
                                 std::string(TrimBlanks(line.substr(colon + 1))));
    any = true;
  }
  m.body = data.substr(std::min(pos, data.size()));
  return m;
}

std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view type = TrimBlanks(v.substr(0, semi));
  if (type.empty()) return std::nullopt;
  size_t slash = type.find('/');
  // Only the first slash is skipped. A second one is no token character and fails the parse, while
  // a type without any slash passes.
  for (size_t i = 0; i < type.size(); ++i) {
    if (i == slash) continue;
    if (!TokenChar(type[i])) return std::nullopt;
  }
  if (slash != std::string_view::npos && (slash == 0 || slash + 1 == type.size())) {
    return std::nullopt;
  }
  mt.type = base::ToLowerText(type);
  // Continued (name*0, name*1*, ...) and extended (name*) parameters are gathered first.
  std::map<std::string, std::map<int, std::pair<std::string, bool>>> pieces;
  std::map<std::string, std::string> plain;
  std::string_view rest = semi == std::string_view::npos ? "" : v.substr(semi);
  while (true) {
    // Each round starts at the ";" before a parameter, so text left over after a value is an
    // error. A ";" with nothing behind it is accepted.
    rest = TrimBlanks(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') return std::nullopt;
    rest = TrimBlanks(rest.substr(1));
    if (rest.empty()) break;
    size_t k = 0;
    while (k < rest.size() && TokenChar(rest[k])) ++k;
    if (k == 0) return std::nullopt;
    std::string key = base::ToLowerText(rest.substr(0, k));
    rest = TrimBlanks(rest.substr(k));
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    rest = TrimBlanks(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      // A backslash takes the next character literally, so an escaped quote does not close the
      // value.
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          value += rest[i];
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      // Some programs write 8-bit bytes into unquoted values; they are kept as bytes.
      size_t i = 0;
      while (i < rest.size() &&
             (TokenChar(rest[i]) || static_cast<unsigned char>(rest[i]) >= 0x80)) {
        ++i;
      }
      // An empty value is accepted only in quotes.
      if (i == 0) return std::nullopt;
      value = std::string(rest.substr(0, i));
      rest = rest.substr(i);
    }
    size_t star = key.find('*');
    if (star == std::string::npos) {
      if (plain.count(key)) return std::nullopt;  // a parameter given twice
      plain[key] = value;
      continue;
    }
    std::string base = key.substr(0, star);
    std::string_view suffix = std::string_view(key).substr(star + 1);
    if (suffix.empty()) {
      // The single extended form gets the index -1, which no numbered piece can have.
      pieces[base][-1] = {value, true};
      continue;
    }
    bool encoded = suffix.ends_with("*");
    if (encoded) suffix.remove_suffix(1);
    // Three digits at most keep n below 1000. A suffix of another shape drops this parameter but
    // not the media type.
    if (suffix.empty() || suffix.size() > 3 || (suffix.size() > 1 && suffix[0] == '0')) {
      continue;
    }
    int n = 0;
    bool digits = true;
    for (char c : suffix) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + (c - '0');
    }
    if (!digits) continue;
    pieces[base][n] = {value, encoded};
  }
  // Plain values go in first and decoded ones replace them: "name=a; name*=utf-8''b" gives "b".
  // When decoding fails, the plain value stays.
  mt.params = plain;
  for (auto& [base, parts] : pieces) {
    if (auto whole = parts.find(-1); whole != parts.end()) {
      if (auto decoded = ExtendedValue(whole->second.first)) mt.params[base] = *decoded;
      continue;
    }
    // name*0, name*1, ... in order until one is missing; the first encoded one carries the
    // charset, later encoded ones are percent-encoded bytes in it.
    std::string charset;
    std::string bytes;
    bool first_encoded = false;
    bool ok = true;
    for (int n = 0; parts.count(n); ++n) {
      auto& [value, encoded] = parts[n];
      if (encoded) {
        std::string_view v2 = value;
        // Only piece 0 has the "charset'language'" prefix; in later pieces a quote is ordinary
        // text.
        if (n == 0) {
          first_encoded = true;
          size_t q1 = v2.find('\''), q2 = q1 == std::string_view::npos ? q1 : v2.find('\'', q1 + 1);
          if (q2 == std::string_view::npos) {
            ok = false;
            break;
          }
          charset = std::string(v2.substr(0, q1));
          v2 = v2.substr(q2 + 1);
        }
        auto decoded = PercentDecode(v2);
        if (!decoded) {
          ok = false;
          break;
        }
        bytes += *decoded;
      } else {
        bytes += value;
      }
    }
    if (!ok || !parts.count(0)) continue;
    // Converted once after joining, because a character of several bytes may be split between two
    // pieces.
    if (first_encoded && !charset.empty()) {
      if (auto text = CharsetDecode(bytes, charset)) mt.params[base] = *text;
    } else {
      mt.params[base] = bytes;
    }
  }
  return mt;
}

std::optional<std::string> DecodeWords(std::string_view header) {
  std::string out;
  bool between_words = false;
  while (true) {
    // On each break below, what remains of the header is added as it stands after the loop.
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;
    char encoding = header[cur++];
    if (header[cur] != '?') break;
    ++cur;
    // The search starts behind the "?" that follows the encoding, so in "=?utf-8?Q?=41?=" that "?"
    // and the "=" of "=41" are not taken for the end.
    size_t end = header.find("?=", cur);
    if (end == std::string_view::npos) break;
    std::string_view text = header.substr(cur, end - cur);
    size_t after = end + 2;
    std::optional<std::string> content;
    if (encoding == 'B' || encoding == 'b') {
      content = DecodeBase64(text);
    } else if (encoding == 'Q' || encoding == 'q') {
      std::string d;
      bool ok = true;
      for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
          d += ' ';
        } else if (c == '=') {
          int hi = i + 1 < text.size() ? Hex(text[i + 1]) : -1;
          int lo = i + 2 < text.size() ? Hex(text[i + 2]) : -1;
          if (hi < 0 || lo < 0) {
            ok = false;
            break;
          }
          d += static_cast<char>(hi * 16 + lo);
          i += 2;
        } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
          d += c;
        } else {
          ok = false;
          break;
        }
      }
      if (ok) content = d;
    }
    // A word without a charset counts as malformed too.
    if (charset.empty()) content.reset();
    if (!content) {
      between_words = false;
      // Only the "=?" is passed over, so a valid word that starts inside the malformed one is
      // still found.
      out += header.substr(0, start + 2);
      header = header.substr(start + 2);
      continue;
    }
    std::string_view before = header.substr(0, start);
    bool only_space = before.find_first_not_of(" \t\r\n") == std::string_view::npos;
    // Text before a word is dropped only when it is white space and the piece before it was a
    // decoded word: two words "a" and "b" with a blank between them give "ab".
    if (start > 0 && (!between_words || !only_space)) out += before;
    // A language may follow the charset after "*" (RFC 2231).
    std::string_view name = charset.substr(0, charset.find('*'));
    if (EncodingOfLabel(name) == std::optional<std::string_view>("UTF-8")) {
      out += *content;
    } else {
      auto text = CharsetDecode(*content, name);
      if (!text) return std::nullopt;
      out += *text;
    }
    header = header.substr(after);
    between_words = true;
  }
  out += header;
  return out;
}

std::string DecodeQuotedPrintable(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    bool has_end = end != std::string_view::npos;
    std::string_view line = data.substr(pos, (has_end ? end : data.size()) - pos);
    pos = has_end ? end + 1 : data.size();
    // The order matters: with the "\r" and then the blanks gone, "abc= \r\n" is still seen as a
    // soft break. A blank written as "=20" survives, since decoding comes later.
    bool crlf = line.ends_with("\r");
    if (crlf) line.remove_suffix(1);
    while (!line.empty() && Blank(line.back())) line.remove_suffix(1);
    bool soft = line.ends_with("=");
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '=' && i + 2 < line.size()) {
        int hi = Hex(line[i + 1]);
        int lo = Hex(line[i + 2]);
        if (hi >= 0 && lo >= 0) {
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          continue;
        }
      }
      out += line[i];
    }
    // The line end is written back in the form it had; a last line without one gets none.
    if (has_end && !soft) out += crlf ? "\r\n" : "\n";
  }
  return out;
}

std::optional<std::string> DecodeBase64Body(std::string_view data) {
  return DecodeBase64Blanks(data);
}

}  // namespace ostrel::ingest
