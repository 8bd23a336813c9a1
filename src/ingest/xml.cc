#include "ingest/xml.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace ostrel::ingest {
namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool NameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool NameByte(unsigned char c) {
  return NameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool XmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool AllSpace(std::string_view s) { return std::all_of(s.begin(), s.end(), IsSpaceByte); }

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

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

}  // namespace

XmlReader::XmlReader(std::string_view text, XmlMode mode, bool any_encoding)
    : text_(text), mode_(mode), any_encoding_(any_encoding || mode == XmlMode::kRaw) {}

base::Error XmlReader::Syntax(std::string_view what) const {
  size_t line = 1 + static_cast<size_t>(std::count(
                        text_.begin(), text_.begin() + std::min(pos_, text_.size()), '\n'));
  return base::Error(kErrXmlSyntax,
                     "XML syntax error on line " + std::to_string(line) + ": " + std::string(what));
}

void XmlReader::SkipSpace() {
  while (pos_ < text_.size() && IsSpaceByte(text_[pos_])) ++pos_;
}

base::Result<std::optional<XmlToken>> XmlReader::Next() {
  if (failed_) return base::Fail(*failed_);
  auto fail = [&](base::Error e) -> base::Result<std::optional<XmlToken>> {
    failed_ = e;
    return base::Fail(std::move(e));
  };
  if (!seen_token_) {
    seen_token_ = true;
    if (!base::ValidUtf8(text_)) return fail(Syntax("invalid UTF-8"));
    for (unsigned char c : text_) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return fail(Syntax("illegal character code U+" + std::to_string(c)));
      }
    }
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }
  if (pending_end_) {
    XmlToken end = std::move(*pending_end_);
    pending_end_.reset();
    if (mode_ == XmlMode::kLocal) {
      bindings_.resize(bindings_.size() - open_bindings_.back());
      open_.pop_back();
      open_bindings_.pop_back();
    }
    return end;
  }
  while (true) {
    if (pos_ >= text_.size()) {
      if (mode_ == XmlMode::kLocal) {
        if (!open_.empty()) return fail(Syntax("unexpected EOF"));
        if (!seen_root_) return fail(Syntax("no root element"));
      }
      return std::optional<XmlToken>();
    }
    if (text_[pos_] == '<') {
      auto token = Markup();
      if (!token) return fail(token.error());
      if (!*token) continue;
      return token;
    }
    auto data = CharData();
    if (!data) return fail(data.error());
    if (mode_ == XmlMode::kLocal && open_.empty()) {
      if (!AllSpace(*data)) return fail(Syntax("text outside the root element"));
      continue;
    }
    XmlToken token;
    token.type = XmlToken::Type::kText;
    token.text = std::move(*data);
    return std::optional<XmlToken>(std::move(token));
  }
}

base::Result<std::optional<XmlToken>> XmlReader::Markup() {
  std::string_view rest = text_.substr(pos_);
  if (rest.starts_with("<?")) return ProcInst();
  if (rest.starts_with("<!--")) return Comment();
  if (rest.starts_with("<![CDATA[")) {
    if (mode_ == XmlMode::kLocal && open_.empty()) {
      return base::Fail(Syntax("character data outside the root element"));
    }
    size_t end = text_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return base::Fail(Syntax("unexpected EOF in CDATA section"));
    XmlToken token;
    token.type = XmlToken::Type::kText;
    AppendLines(token.text, text_.substr(pos_ + 9, end - pos_ - 9));
    pos_ = end + 3;
    return std::optional<XmlToken>(std::move(token));
  }
  if (rest.starts_with("<!")) return Directive();
  if (rest.starts_with("</")) return EndTag();
  return StartTag();
}

base::Status XmlReader::ReadName(std::string& name) {
  size_t start = pos_;
  if (pos_ >= text_.size() || !NameStart(static_cast<unsigned char>(text_[pos_]))) {
    return base::Fail(Syntax("invalid name"));
  }
  while (pos_ < text_.size() && NameByte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  name.assign(text_.substr(start, pos_ - start));
  return {};
}

base::Status XmlReader::Expand(std::string_view raw, std::string& out) const {
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return base::Fail(Syntax("invalid character entity"));
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (name.starts_with("#")) {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (digits.starts_with("x")) {
        base = 16;
        digits.remove_prefix(1);
      }
      uint32_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          !XmlChar(value)) {
        return base::Fail(Syntax("invalid character entity &" + std::string(name) + ";"));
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
      return base::Fail(Syntax("invalid character entity &" + std::string(name) + ";"));
    }
    i = semi + 1;
  }
  return {};
}

base::Result<std::string> XmlReader::CharData() {
  size_t end = text_.find('<', pos_);
  if (end == std::string_view::npos) end = text_.size();
  std::string_view raw = text_.substr(pos_, end - pos_);
  if (raw.find("]]>") != std::string_view::npos) {
    return base::Fail(Syntax("unescaped ]]> not in CDATA section"));
  }
  std::string lines;
  AppendLines(lines, raw);
  std::string out;
  out.reserve(lines.size());
  if (auto st = Expand(lines, out); !st) return base::Fail(st.error());
  pos_ = end;
  return out;
}

base::Result<XmlToken> XmlReader::ProcInst() {
  size_t start = pos_;
  pos_ += 2;
  XmlToken token;
  token.type = XmlToken::Type::kProcInst;
  if (auto st = ReadName(token.name); !st) return base::Fail(st.error());
  size_t end = text_.find("?>", pos_);
  if (end == std::string_view::npos) {
    return base::Fail(Syntax("unterminated processing instruction"));
  }
  if (pos_ < end && !IsSpaceByte(text_[pos_])) {
    return base::Fail(Syntax("invalid processing instruction"));
  }
  SkipSpace();
  if (pos_ > end) pos_ = end;
  token.text.assign(text_.substr(pos_, end - pos_));
  pos_ = end + 2;
  if (Lower(token.name) == "xml") {
    size_t first = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (token.name != "xml" || start != first) {
      return base::Fail(Syntax("XML declaration allowed only at the start of the document"));
    }
    if (token.text.find("version") == std::string::npos) {
      return base::Fail(Syntax("XML declaration without version"));
    }
    size_t enc = token.text.find("encoding");
    if (enc != std::string::npos && !any_encoding_) {
      size_t q = token.text.find_first_of("\"'", enc);
      size_t qe = q == std::string::npos ? q : token.text.find(token.text[q], q + 1);
      if (qe == std::string::npos) return base::Fail(Syntax("invalid XML declaration"));
      std::string name = Lower(std::string_view(token.text).substr(q + 1, qe - q - 1));
      if (name != "utf-8" && name != "utf8") {
        return base::Fail(Syntax("encoding \"" + token.text.substr(q + 1, qe - q - 1) +
                                 "\" declared but not supported"));
      }
    }
  }
  return token;
}

base::Result<XmlToken> XmlReader::Comment() {
  size_t end = text_.find("--", pos_ + 4);
  if (end == std::string_view::npos) return base::Fail(Syntax("unterminated comment"));
  if (end + 2 >= text_.size() || text_[end + 2] != '>') {
    pos_ = end;
    return base::Fail(Syntax("invalid sequence \"--\" not allowed in comments"));
  }
  XmlToken token;
  token.type = XmlToken::Type::kComment;
  token.text.assign(text_.substr(pos_ + 4, end - pos_ - 4));
  pos_ = end + 3;
  return token;
}

base::Result<XmlToken> XmlReader::Directive() {
  if (!text_.substr(pos_ + 2).starts_with("DOCTYPE")) {
    return base::Fail(Syntax("invalid markup declaration"));
  }
  if (mode_ == XmlMode::kLocal && seen_root_) {
    return base::Fail(Syntax("DOCTYPE after the root element"));
  }
  size_t i = pos_ + 2;
  int depth = 0;
  char quote = 0;
  while (true) {
    if (i >= text_.size()) return base::Fail(Syntax("unexpected EOF in directive"));
    char c = text_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (text_.substr(i).starts_with("<!--")) {
      size_t end = text_.find("-->", i + 4);
      if (end == std::string_view::npos) return base::Fail(Syntax("unterminated comment"));
      i = end + 2;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) break;
      --depth;
    }
    ++i;
  }
  XmlToken token;
  token.type = XmlToken::Type::kDirective;
  token.text.assign(text_.substr(pos_ + 2, i - pos_ - 2));
  pos_ = i + 1;
  return token;
}

std::string XmlReader::Lookup(std::string_view prefix) const {
  if (prefix == "xml") return std::string(kXmlNamespace);
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->first == prefix) return it->second;
  }
  return std::string(prefix);
}

base::Status XmlReader::ResolveNames(XmlToken& token, size_t& bindings) {
  bindings = 0;
  for (XmlAttr& a : token.attrs) {
    if (a.name == "xmlns") {
      bindings_.emplace_back("", a.value);
      ++bindings;
    } else if (a.name.starts_with("xmlns:")) {
      bindings_.emplace_back(a.name.substr(6), a.value);
      ++bindings;
    }
  }
  auto split = [](std::string_view raw) -> std::pair<std::string_view, std::string_view> {
    size_t colon = raw.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == raw.size()) return {"", raw};
    return {raw.substr(0, colon), raw.substr(colon + 1)};
  };
  for (XmlAttr& a : token.attrs) {
    auto [prefix, local] = split(a.name);
    if (a.name == "xmlns") {
      a.space = "xmlns";
    } else if (prefix == "xmlns") {
      a.space = "xmlns";
      a.name = std::string(local);
    } else if (!prefix.empty()) {
      a.space = Lookup(prefix);
      a.name = std::string(local);
    }
  }
  auto [prefix, local] = split(token.name);
  token.space = Lookup(prefix);
  token.name = std::string(local);
  return {};
}

base::Result<XmlToken> XmlReader::StartTag() {
  ++pos_;
  XmlToken token;
  token.type = XmlToken::Type::kStart;
  std::string raw_name;
  if (auto st = ReadName(raw_name); !st) return base::Fail(st.error());
  if (mode_ == XmlMode::kLocal && seen_root_ && open_.empty()) {
    return base::Fail(Syntax("extra content at the end of the document"));
  }
  bool self_closing = false;
  while (true) {
    size_t before = pos_;
    SkipSpace();
    if (pos_ >= text_.size()) return base::Fail(Syntax("unexpected EOF"));
    if (text_.substr(pos_).starts_with("/>")) {
      pos_ += 2;
      self_closing = true;
      break;
    }
    if (text_[pos_] == '>') {
      ++pos_;
      break;
    }
    if (pos_ == before) return base::Fail(Syntax("expected white space before an attribute"));
    XmlAttr attr;
    if (auto st = ReadName(attr.name); !st) return base::Fail(st.error());
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '=') {
      return base::Fail(Syntax("unquoted or missing attribute value in element"));
    }
    ++pos_;
    SkipSpace();
    if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
      return base::Fail(Syntax("unquoted or missing attribute value in element"));
    }
    char quote = text_[pos_];
    size_t end = text_.find(quote, pos_ + 1);
    if (end == std::string_view::npos) return base::Fail(Syntax("unexpected EOF"));
    std::string_view raw = text_.substr(pos_ + 1, end - pos_ - 1);
    if (raw.find('<') != std::string_view::npos) {
      return base::Fail(Syntax("unescaped < inside quoted string"));
    }
    // Attribute-value normalisation: every literal line end and tab reads as a blank.
    std::string spaced;
    AppendLines(spaced, raw);
    for (char& c : spaced) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    if (auto st = Expand(spaced, attr.value); !st) return base::Fail(st.error());
    pos_ = end + 1;
    for (const XmlAttr& other : token.attrs) {
      if (other.name == attr.name) {
        return base::Fail(Syntax("attribute " + attr.name + " redefined"));
      }
    }
    token.attrs.push_back(std::move(attr));
  }
  token.name = raw_name;
  if (mode_ == XmlMode::kLocal) {
    size_t bindings = 0;
    if (auto st = ResolveNames(token, bindings); !st) return base::Fail(st.error());
    open_.push_back(raw_name);
    open_bindings_.push_back(bindings);
    seen_root_ = true;
  }
  if (self_closing) {
    XmlToken end;
    end.type = XmlToken::Type::kEnd;
    end.space = token.space;
    end.name = token.name;
    pending_end_ = std::move(end);
  }
  return token;
}

base::Result<XmlToken> XmlReader::EndTag() {
  pos_ += 2;
  XmlToken token;
  token.type = XmlToken::Type::kEnd;
  std::string raw_name;
  if (auto st = ReadName(raw_name); !st) return base::Fail(st.error());
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '>') {
    return base::Fail(Syntax("invalid characters between </" + raw_name + " and >"));
  }
  ++pos_;
  token.name = raw_name;
  if (mode_ == XmlMode::kLocal) {
    if (open_.empty()) return base::Fail(Syntax("unexpected end element </" + raw_name + ">"));
    if (open_.back() != raw_name) {
      return base::Fail(Syntax("element <" + open_.back() + "> closed by </" + raw_name + ">"));
    }
    size_t colon = raw_name.find(':');
    if (colon != std::string::npos && colon != 0 && colon + 1 != raw_name.size()) {
      token.space = Lookup(std::string_view(raw_name).substr(0, colon));
      token.name = raw_name.substr(colon + 1);
    } else {
      token.space = Lookup("");
    }
    bindings_.resize(bindings_.size() - open_bindings_.back());
    open_.pop_back();
    open_bindings_.pop_back();
  }
  return token;
}

}  // namespace ostrel::ingest
