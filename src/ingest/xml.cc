/*
 * Splits an in-memory XML text into tokens, one per call, with as little copying as it can.
 * NextView runs Token, which hands out a pending end tag, a run of text, or whatever Markup finds
 * behind a "<". The view it returns points into the input or into buffers that the next call
 * reuses, so a caller must use or copy it first; Next makes such a copy. In kLocal mode the reader
 * also keeps a stack of open elements and namespace bindings, requires a single root and matches
 * end tags; otherwise names come out as written and nesting is not checked. The first error is
 * kept and ends the reading.
 */
#include "ingest/xml.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::ingest {
namespace {

// Bit flags, so that one table lookup answers both questions: may this byte begin a name, and may
// it continue one.
constexpr uint8_t kNameStart = 1;
constexpr uint8_t kNameByte = 2;

// Every start byte is also a name byte; digits, "." and "-" only continue a name. Bytes from 0x80
// up count as both, so a multi-byte UTF-8 character stays whole inside a name. The index must be
// an unsigned char, or such bytes would turn negative.
constexpr std::array<uint8_t, 256> kNameBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool start =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    bool byte = start || (c >= '0' && c <= '9') || c == '.' || c == '-';
    t[c] = static_cast<uint8_t>((start ? kNameStart : 0) | (byte ? kNameByte : 0));
  }
  return t;
}();

// The code points a numeric reference may name: surrogates, U+FFFE, U+FFFF and the control
// characters other than tab, line feed and carriage return are out, so "&#0;" is refused.
bool XmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// True for an empty text as well.
bool AllSpace(std::string_view s) { return std::all_of(s.begin(), s.end(), IsXmlSpace); }

// The first control byte that XML does not allow, or the text's size.
size_t FirstIllegalByte(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  // Blocks without a byte below 0x20 are passed over whole; the loop has no exit, so it
  // vectorises.
  constexpr size_t kBlock = 64;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned char low = 0;
    for (size_t k = 0; k < kBlock; ++k) low |= static_cast<unsigned char>(p[i + k] < 0x20);
    // Tab and line ends are below 0x20 too, so the first block holding one also ends this loop,
    // and the byte loop below decides from there to the end. In 150 bytes without a low byte, two
    // blocks pass and the last 22 bytes are checked singly.
    if (low != 0) break;
  }
  for (; i < n; ++i) {
    unsigned char c = p[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
  }
  return n;
}

// XML line ends: "\r\n" and a lone "\r" become "\n".
void AppendLines(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlns = "xmlns";

// Prefix and local name of a raw name, cut at the first colon: "a:b" gives "a" and "b". Without a
// colon, or with one at either end as in ":b" or "a:", the whole name is local and the prefix
// empty.
[[gnu::always_inline]] inline std::pair<std::string_view, std::string_view> Split(
    std::string_view raw) {
  // Names are short: a loop beats a call.
  size_t colon = 0;
  while (colon < raw.size() && raw[colon] != ':') ++colon;
  if (colon == raw.size() || colon == 0 || colon + 1 == raw.size()) return {"", raw};
  return {raw.substr(0, colon), raw.substr(colon + 1)};
}

// Names are a byte or a few: compared in place rather than by a call.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

// Raw mode implies any_encoding_: there a declared encoding is not looked at.
XmlReader::XmlReader(std::string_view text, XmlMode mode, bool any_encoding)
    : text_(text), mode_(mode), any_encoding_(any_encoding || mode == XmlMode::kRaw) {}

base::Error XmlReader::Syntax(std::string_view what) const {
  size_t line = 1 + static_cast<size_t>(std::count(
                        text_.begin(), text_.begin() + std::min(pos_, text_.size()), '\n'));
  return base::Error(kErrXmlSyntax,
                     "XML syntax error on line " + std::to_string(line) + ": " + std::string(what));
}

// Copies names, values and text out of the view, so that they outlast the next call. The end of
// the document is an empty optional, not an error.
base::Result<std::optional<XmlToken>> XmlReader::Next() {
  auto view = NextView();
  if (!view) return base::Fail(view.error());
  if (*view == nullptr) return std::optional<XmlToken>();
  const XmlTokenView& v = **view;
  XmlToken token;
  token.type = v.type;
  token.space = v.space;
  token.name.assign(v.name);
  token.attrs.reserve(v.attrs.size());
  for (const XmlAttrView& a : v.attrs) {
    token.attrs.push_back({a.space, std::string(a.name), std::string(a.value)});
  }
  token.text.assign(v.text);
  return std::optional<XmlToken>(std::move(token));
}

// A null pointer marks the end of the document. After a failure each further call returns the same
// error without reading on.
base::Result<const XmlTokenView*> XmlReader::NextView() {
  if (failed_ || !Token()) return base::Fail(*failed_);
  if (end_) return nullptr;
  return &token_;
}

// Returns false so that a parsing step can record its error and give up in one statement.
bool XmlReader::Failed(base::Error error) {
  failed_ = std::move(error);
  return false;
}

// Reads the next token into token_, or sets end_. Inlined into NextView, its one caller.
[[gnu::always_inline]] inline bool XmlReader::Token() {
  token_.space = {};
  token_.name = {};
  token_.attrs = {};
  token_.text = {};
  // These checks cover the whole text once, before the first token; later steps rely on them and
  // look only for markup. The byte order mark is skipped here, which is why ProcInst accepts a
  // declaration at offset 3.
  if (!seen_token_) {
    seen_token_ = true;
    if (!base::ValidUtf8(text_)) return Failed(Syntax("invalid UTF-8"));
    if (size_t i = FirstIllegalByte(text_); i < text_.size()) {
      return Failed(Syntax("illegal character code U+" +
                           std::to_string(static_cast<unsigned char>(text_[i]))));
    }
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }
  // The second half of a self-closing tag: StartTag reported "<a/>" as a start, and this call
  // reports its end without consuming input. Callers therefore see the same pair as for "<a></a>".
  if (pending_end_) {
    pending_end_ = false;
    token_.type = XmlToken::Type::kEnd;
    if (mode_ == XmlMode::kLocal) {
      const Open& open = open_.back();
      token_.space = open.space;
      token_.name = Split(open.raw).second;
      // The element's bindings go before its stack entry, since `open` refers into that entry.
      Unbind(open.bindings);
      open_.pop_back();
    } else {
      token_.name = pending_name_;
    }
    return true;
  }
  // Goes round again only for white space outside the root element, which yields no token.
  // CharData takes at least one byte here, because the current one is not "<", so the loop
  // advances.
  while (true) {
    if (pos_ >= text_.size()) {
      if (mode_ == XmlMode::kLocal) {
        if (!open_.empty()) return Failed(Syntax("unexpected EOF"));
        if (!seen_root_) return Failed(Syntax("no root element"));
      }
      end_ = true;
      return true;
    }
    if (text_[pos_] == '<') return Markup();
    std::string_view data;
    if (!CharData(data)) return false;
    if (mode_ == XmlMode::kLocal && open_.empty()) {
      if (!AllSpace(data)) return Failed(Syntax("text outside the root element"));
      continue;
    }
    token_.type = XmlToken::Type::kText;
    token_.text = data;
    return true;
  }
}

// Inlined into Token, its one caller: a call per tag costs more than telling markup apart.
[[gnu::always_inline]] inline bool XmlReader::Markup() {
  // Elements first: the byte after "<" tells most markup apart.
  char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
  if (next == '/') return EndTag();
  if (next != '?' && next != '!') return StartTag();
  std::string_view rest = text_.substr(pos_);
  if (rest.starts_with("<?")) return ProcInst();
  if (rest.starts_with("<!--")) return Comment();
  if (rest.starts_with("<![CDATA[")) {
    // Even an empty or blank section is refused here, unlike plain white space between markup.
    if (mode_ == XmlMode::kLocal && open_.empty()) {
      return Failed(Syntax("character data outside the root element"));
    }
    size_t end = text_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return Failed(Syntax("unexpected EOF in CDATA section"));
    std::string_view raw = text_.substr(pos_ + 9, end - pos_ - 9);
    token_.type = XmlToken::Type::kText;
    // References are not expanded in a CDATA section: "&amp;" stays five characters. Only carriage
    // returns force a copy.
    if (raw.find('\r') == std::string_view::npos) {
      token_.text = raw;
    } else {
      text_buf_.clear();
      AppendLines(text_buf_, raw);
      token_.text = text_buf_;
    }
    pos_ = end + 3;
    return true;
  }
  return Directive();
}

// Inlined: every tag and attribute reads a name, and the call cost as much as the scan.
[[gnu::always_inline]] inline bool XmlReader::ReadName(std::string_view& name) {
  size_t start = pos_;
  if (pos_ >= text_.size() || !(kNameBytes[static_cast<unsigned char>(text_[pos_])] & kNameStart)) {
    return Failed(Syntax("invalid name"));
  }
  size_t p = pos_ + 1;
  while (p < text_.size() && (kNameBytes[static_cast<unsigned char>(text_[p])] & kNameByte)) ++p;
  pos_ = p;
  name = text_.substr(start, p - start);
  return true;
}

// Appends `raw` to `out` with its references replaced, in a single pass: "&amp;lt;" becomes "&lt;"
// and is not expanded again. Known are the five predefined names and numeric references, so an
// entity declared in a DOCTYPE is an error. On failure `out` may already hold part of the text.
bool XmlReader::Expand(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return Failed(Syntax("invalid character entity"));
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name.starts_with("#")) {
      std::string_view digits = name.substr(1);
      int base = 10;
      // Only a lower-case "x" means hexadecimal: "&#x41;" is read as 41 in base 16, which is 65,
      // "A". "&#X41;" fails as a decimal number.
      if (digits.starts_with("x")) {
        base = 16;
        digits.remove_prefix(1);
      }
      uint32_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
      // Refuses a reference without digits, one with other characters after them, a number too
      // large for 32 bits, and a code point XML does not allow.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          !XmlChar(value)) {
        return Failed(Syntax("invalid character entity &" + std::string(name) + ";"));
      }
      base::AppendRune(out, value);
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else {
      return Failed(Syntax("invalid character entity &" + std::string(name) + ";"));
    }
    i = semi + 1;
  }
  return true;
}

// Reads up to the next "<" or the end of the text. pos_ moves only on success, so an error is
// reported on the line where the text begins.
bool XmlReader::CharData(std::string_view& out) {
  const char* d = text_.data();
  const size_t n = text_.size();
  bool bracket = false, special = false;
  auto note = [&](char c) {
    bracket |= c == ']';
    special |= c == '\r' || c == '&';
  };
  // Most texts between tags are a few bytes: a byte loop ends them before a call to memchr
  // would return. A longer one is found with memchr and passed over once more.
  size_t end = pos_;
  const size_t short_end = std::min(n, pos_ + 16);
  while (end < short_end && d[end] != '<') note(d[end++]);
  if (end == short_end && end < n) {
    size_t lt = text_.find('<', end);
    if (lt == std::string_view::npos) lt = n;
    for (; end < lt; ++end) note(d[end]);
  }
  std::string_view raw = text_.substr(pos_, end - pos_);
  if (bracket && raw.find("]]>") != std::string_view::npos) {
    return Failed(Syntax("unescaped ]]> not in CDATA section"));
  }
  if (!special) {
    out = raw;  // most text has neither line ends to mend nor references
  } else {
    scratch_.clear();
    // Line ends are mended before references are expanded, so a carriage return written as "&#13;"
    // survives while a literal one becomes a line feed.
    AppendLines(scratch_, raw);
    text_buf_.clear();
    if (!Expand(scratch_, text_buf_)) return false;
    out = text_buf_;
  }
  pos_ = end;
  return true;
}

// For `<?xml version="1.0"?>` the token's name is "xml" and its text `version="1.0"`. The name
// must be followed by white space or directly by "?>".
bool XmlReader::ProcInst() {
  size_t start = pos_;
  pos_ += 2;
  token_.type = XmlToken::Type::kProcInst;
  std::string_view name;
  if (!ReadName(name)) return false;
  size_t end = text_.find("?>", pos_);
  if (end == std::string_view::npos) {
    return Failed(Syntax("unterminated processing instruction"));
  }
  if (pos_ < end && !IsXmlSpace(text_[pos_])) {
    return Failed(Syntax("invalid processing instruction"));
  }
  SkipSpace();
  if (pos_ > end) pos_ = end;
  std::string_view text = text_.substr(pos_, end - pos_);
  pos_ = end + 2;
  token_.name = name;
  token_.text = text;
  if (base::ToLowerText(name) == "xml") {
    size_t first = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (name != "xml" || start != first) {
      return Failed(Syntax("XML declaration allowed only at the start of the document"));
    }
    if (text.find("version") == std::string_view::npos) {
      return Failed(Syntax("XML declaration without version"));
    }
    size_t enc = text.find("encoding");
    // With any_encoding_ set the label is ignored, though the bytes have still passed the UTF-8
    // check made before the first token.
    if (enc != std::string_view::npos && !any_encoding_) {
      size_t q = text.find_first_of("\"'", enc);
      size_t qe = q == std::string_view::npos ? q : text.find(text[q], q + 1);
      if (qe == std::string_view::npos) return Failed(Syntax("invalid XML declaration"));
      std::string_view declared = text.substr(q + 1, qe - q - 1);
      std::string lower = base::ToLowerText(declared);
      if (lower != "utf-8" && lower != "utf8") {
        return Failed(
            Syntax("encoding \"" + std::string(declared) + "\" declared but not supported"));
      }
    }
  }
  return true;
}

// The search starts behind the opening "<!--", so its own hyphens cannot close it: "<!---->" is an
// empty comment, "<!-->" is still open. The first "--" must be the closing one, so "<!-- a --->"
// is refused.
bool XmlReader::Comment() {
  size_t end = text_.find("--", pos_ + 4);
  if (end == std::string_view::npos) return Failed(Syntax("unterminated comment"));
  if (end + 2 >= text_.size() || text_[end + 2] != '>') {
    // Moves to the offending hyphens so that the error names their line rather than the comment's
    // first.
    pos_ = end;
    return Failed(Syntax("invalid sequence \"--\" not allowed in comments"));
  }
  token_.type = XmlToken::Type::kComment;
  token_.text = text_.substr(pos_ + 4, end - pos_ - 4);
  pos_ = end + 3;
  return true;
}

// Passes over a DOCTYPE as one token without interpreting it. In `<!DOCTYPE a [<!ENTITY b
// "c>d">]>` the inner "<" raises depth to 1, the quoted ">" is ignored, the next one lowers depth
// to 0, and the last ends the directive.
bool XmlReader::Directive() {
  if (!text_.substr(pos_ + 2).starts_with("DOCTYPE")) {
    return Failed(Syntax("invalid markup declaration"));
  }
  if (mode_ == XmlMode::kLocal && seen_root_) {
    return Failed(Syntax("DOCTYPE after the root element"));
  }
  size_t i = pos_ + 2;
  int depth = 0;
  char quote = 0;
  while (true) {
    if (i >= text_.size()) return Failed(Syntax("unexpected EOF in directive"));
    char c = text_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (text_.substr(i).starts_with("<!--")) {
      size_t end = text_.find("-->", i + 4);
      if (end == std::string_view::npos) return Failed(Syntax("unterminated comment"));
      // Lands on the comment's ">", which the increment below steps over. Skipping it whole keeps
      // an apostrophe or bracket inside from counting as a quote or a level.
      i = end + 2;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) break;
      --depth;
    }
    ++i;
  }
  token_.type = XmlToken::Type::kDirective;
  token_.text = text_.substr(pos_ + 2, i - pos_ - 2);
  pos_ = i + 1;
  return true;
}

// Keeps one copy of each distinct string and returns a view of it. Namespace names need this
// because an attribute value may lie in values_, which the next start tag clears.
std::string_view XmlReader::Intern(std::string_view s) { return *interned_.emplace(s).first; }

// Resolves a prefix through the cache, then through the bindings from the innermost outwards, so a
// redeclared prefix hides the outer one. An undeclared prefix stands for itself as the namespace;
// an undeclared default namespace is empty.
std::string_view XmlReader::LookupUncached(std::string_view prefix) {
  if (prefix == "xml") return kXmlNamespace;
  for (size_t i = 0; i < std::min(cached_, std::size(cache_)); ++i) {
    if (cache_[i].prefix == prefix) {
      last_ = i;
      return cache_[i].space;
    }
  }
  std::string_view space;
  auto it = std::find_if(bindings_.rbegin(), bindings_.rend(),
                         [&](const auto& b) { return b.first == prefix; });
  if (it != bindings_.rend()) {
    space = it->second;
  } else if (!prefix.empty()) {
    space = Intern(prefix);
  }
  // cached_ counts on past the cache's size, and the remainder picks the slot, so a full cache
  // overwrites its oldest entry.
  last_ = cached_++ % std::size(cache_);
  cache_[last_] = {prefix, space};
  return space;
}

// Drops the innermost bindings, as many as the closing element had made. The cache may hold names
// resolved through them and is emptied too; an element without declarations leaves both alone.
void XmlReader::Unbind(size_t bindings) {
  if (bindings == 0) return;
  bindings_.resize(bindings_.size() - bindings);
  cached_ = 0;
}

// Binds the tag's namespace declarations and resolves its names: the tag's own into `space` and
// `local`, its attributes' in place. The number of bindings made. Inlined into its one caller,
// so that what it resolves stays in registers.
[[gnu::always_inline]] inline size_t XmlReader::ResolveNames(std::string_view raw,
                                                             std::string_view& space,
                                                             std::string_view& local) {
  // Declarations are bound in a first pass because they apply to the tag that carries them,
  // wherever they stand among its attributes: in `<p:a p:b="1" xmlns:p="u">` both names resolve to
  // "u".
  size_t bindings = 0;
  std::span<XmlAttrView> attrs(attrs_.data(), attr_count_);
  for (const XmlAttrView& a : attrs) {
    if (!a.name.starts_with(kXmlns)) continue;
    if (a.name.size() == kXmlns.size()) {
      bindings_.emplace_back(std::string_view(), Intern(a.value));
      ++bindings;
    } else if (a.name[kXmlns.size()] == ':') {
      bindings_.emplace_back(Intern(a.name.substr(6)), Intern(a.value));
      ++bindings;
    }
  }
  // A new declaration may hide a prefix that is already cached.
  if (bindings > 0) cached_ = 0;
  auto [prefix, name] = Split(raw);
  space = Lookup(prefix);
  local = name;
  // An attribute without a prefix keeps its empty namespace: the default namespace applies to
  // elements only.
  for (XmlAttrView& a : attrs) {
    auto [prefix, local] = Split(a.name);
    if (a.name == kXmlns) {
      a.space = kXmlns;
    } else if (prefix == kXmlns) {
      a.space = kXmlns;
      a.name = local;
    } else if (!prefix.empty()) {
      a.space = Lookup(prefix);
      a.name = local;
    }
  }
  return bindings;
}

// Reads the name, then the attributes up to ">" or "/>", and only then resolves namespaces, since
// a declaration may come last.
bool XmlReader::StartTag() {
  ++pos_;
  token_.type = XmlToken::Type::kStart;
  std::string_view raw_name;
  if (!ReadName(raw_name)) return false;
  if (mode_ == XmlMode::kLocal && seen_root_ && open_.empty()) {
    return Failed(Syntax("extra content at the end of the document"));
  }
  attr_count_ = 0;
  values_.clear();
  expanded_.clear();
  bool self_closing = false;
  while (true) {
    size_t before = pos_;
    SkipSpace();
    if (pos_ >= text_.size()) return Failed(Syntax("unexpected EOF"));
    if (text_[pos_] == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
      pos_ += 2;
      self_closing = true;
      break;
    }
    if (text_[pos_] == '>') {
      ++pos_;
      break;
    }
    // Checked after both tag endings, so "<a>" needs no blank but `<a b="1"c="2">` is refused.
    if (pos_ == before) return Failed(Syntax("expected white space before an attribute"));
    XmlAttrView attr;
    if (!ReadName(attr.name)) return false;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '=') {
      return Failed(Syntax("unquoted or missing attribute value in element"));
    }
    ++pos_;
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
      return Failed(Syntax("unquoted or missing attribute value in element"));
    }
    // One pass to the closing quote, noting what the value holds on the way.
    char quote = text_[pos_];
    size_t end = pos_ + 1;
    bool lt = false, special = false;
    for (const char* d = text_.data(); end < text_.size() && d[end] != quote; ++end) {
      char c = d[end];
      lt |= c == '<';
      special |= c == '\r' || c == '\n' || c == '\t' || c == '&';
    }
    if (end >= text_.size()) return Failed(Syntax("unexpected EOF"));
    std::string_view raw = text_.substr(pos_ + 1, end - pos_ - 1);
    if (lt) return Failed(Syntax("unescaped < inside quoted string"));
    if (!special) {
      attr.value = raw;
    } else {
      // Attribute-value normalisation: every literal line end and tab reads as a blank.
      scratch_.clear();
      // Normalised before expansion: a literal "\r\n" becomes one blank, while "&#10;" remains a
      // line feed.
      AppendLines(scratch_, raw);
      for (char& c : scratch_) {
        if (c == '\n' || c == '\t') c = ' ';
      }
      size_t at = values_.size();
      if (!Expand(scratch_, values_)) return false;
      // Stores an offset instead of a view, because values_ may move as later values are appended.
      // For `x="a&lt;b" y="&amp;"` it ends as "a<b&", with attribute 0 at 0, size 3, and attribute
      // 1 at 3, size 1.
      expanded_.push_back({attr_count_, at, values_.size() - at});
    }
    pos_ = end + 1;
    // Compares names as written, so this has to run before ResolveNames strips the prefixes.
    for (size_t i = 0; i < attr_count_; ++i) {
      if (SameName(attrs_[i].name, attr.name)) {
        return Failed(Syntax("attribute " + std::string(attr.name) + " redefined"));
      }
    }
    // Kept in place across tags: a store, not a push_back.
    if (attr_count_ == attrs_.size()) {
      attrs_.push_back(attr);
    } else {
      attrs_[attr_count_] = attr;
    }
    ++attr_count_;
  }
  // values_ has stopped growing, so views into it now hold until the next start tag.
  for (const Expanded& e : expanded_) {
    attrs_[e.attr].value = std::string_view(values_).substr(e.at, e.size);
  }
  if (mode_ == XmlMode::kLocal) {
    std::string_view space, local;
    size_t bindings = ResolveNames(raw_name, space, local);
    // The stack keeps the raw name for comparison with the end tag, and the number of bindings to
    // undo there.
    open_.push_back({raw_name, space, bindings});
    seen_root_ = true;
    token_.space = space;
    token_.name = local;
  } else {
    token_.name = raw_name;
  }
  token_.attrs = std::span<const XmlAttrView>(attrs_.data(), attr_count_);
  if (self_closing) {
    pending_end_ = true;
    pending_name_ = raw_name;
  }
  return true;
}

// Blanks may stand after the name but not before it: "</a >" is read, "</ a>" is refused.
bool XmlReader::EndTag() {
  pos_ += 2;
  token_.type = XmlToken::Type::kEnd;
  std::string_view raw_name;
  if (!ReadName(raw_name)) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '>') {
    return Failed(Syntax("invalid characters between </" + std::string(raw_name) + " and >"));
  }
  ++pos_;
  if (mode_ == XmlMode::kLocal) {
    if (open_.empty()) {
      return Failed(Syntax("unexpected end element </" + std::string(raw_name) + ">"));
    }
    const Open& open = open_.back();
    // The raw names must match, prefix included: "<p:a>" is not closed by "</q:a>", even if both
    // prefixes mean the same namespace.
    if (!SameName(open.raw, raw_name)) {
      return Failed(Syntax("element <" + std::string(open.raw) + "> closed by </" +
                           std::string(raw_name) + ">"));
    }
    // Takes the namespace found at the start tag instead of looking it up again, then undoes the
    // bindings while `open` is still valid.
    token_.space = open.space;
    token_.name = Split(raw_name).second;
    Unbind(open.bindings);
    open_.pop_back();
  } else {
    token_.name = raw_name;
  }
  return true;
}

}  // namespace ostrel::ingest
