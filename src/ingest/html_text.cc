/*
 * Reduces HTML to plain text in one forward pass, without building a tree. HtmlText gathers
 * characters and decoded references into a run and hands it to the Writer before acting on a
 * comment or tag. The Writer collapses white space, breaks lines at block tags and drops text
 * while inside head, style or script. Damaged markup raises no error: it is kept as text, skipped,
 * or ends the pass.
 */
#include "ingest/html_text.h"

#include <algorithm>
#include <charconv>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::ingest {
namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

constexpr Entity kEntities[] = {
#include "ingest/html_entities.inc"
};

// Binary search, so the table must be sorted by the bytes of its names. An empty result means not
// found.
std::string_view FindEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == name) return it->text;
  return {};
}

bool AsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AsciiAlnum(char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool HtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Changes ASCII letters only, so the length and any UTF-8 sequences stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Numeric references to 80..9F read as windows-1252 would show them.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                              0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Decodes the reference at text[i] == '&' into out; returns the bytes consumed (1 when it is no
// reference and the "&" stands for itself).
size_t Reference(std::string_view text, size_t i, std::string& out) {
  // Positions below count from after the "&", hence the extra 1 in the returned lengths: "&#x41;"
  // gives k = 5 and returns 6.
  std::string_view rest = text.substr(i + 1);
  if (rest.starts_with("#")) {
    size_t k = 1;
    int base = 10;
    if (k < rest.size() && (rest[k] == 'x' || rest[k] == 'X')) {
      base = 16;
      ++k;
    }
    size_t start = k;
    uint64_t value = 0;
    while (k < rest.size()) {
      char c = rest[k];
      int d = (c >= '0' && c <= '9')               ? c - '0'
              : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
      if (d < 0) break;
      // The value stops growing once past 0x10FFFF, so a long run of digits cannot overflow it,
      // yet all its digits are consumed.
      if (value <= 0x10FFFF) value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      ++k;
    }
    // Without digits, as in "&#;", only the "&" is consumed and the rest is read as ordinary text.
    if (k == start) {
      out += '&';
      return 1;
    }
    if (k < rest.size() && rest[k] == ';') ++k;
    char32_t cp = static_cast<char32_t>(std::min<uint64_t>(value, 0x110000));
    // Zero, surrogates and values beyond Unicode become U+FFFD. &#150; is 0x96, so entry 22 of kC1
    // gives U+2013.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      cp = 0xFFFD;
    else if (cp >= 0x80 && cp <= 0x9F)
      cp = kC1[cp - 0x80];
    base::AppendRune(out, cp);
    return 1 + k;
  }
  // The longest name that matches, with or without its ";".
  size_t n = 0;
  while (n < rest.size() && n < 40 && AsciiAlnum(rest[n])) ++n;
  // The full name with its ";" is tried first; n + 2 counts the "&" and the ";".
  if (n < rest.size() && rest[n] == ';') {
    std::string_view hit = FindEntity(rest.substr(0, n + 1));
    if (!hit.empty()) {
      out += hit;
      return n + 2;
    }
  }
  // Then ever shorter beginnings without ";". If the table lists "amp", "&ampx" tries "ampx", then
  // takes "amp" and returns 4, leaving the "x" as text.
  for (size_t len = n; len >= 2; --len) {
    std::string_view hit = FindEntity(rest.substr(0, len));
    if (!hit.empty()) {
      out += hit;
      return len + 1;
    }
  }
  out += '&';
  return 1;
}

bool LineTag(std::string_view name) {
  static constexpr std::string_view kTags[] = {"p",  "div", "table", "tr", "li", "br",
                                               "h1", "h2",  "h3",    "h4", "h5", "h6"};
  return std::find(std::begin(kTags), std::end(kTags), name) != std::end(kTags);
}

bool SkipTag(std::string_view name) {
  return name == "head" || name == "style" || name == "script";
}

class Writer {
 public:
  // "  a \n b " is written as "a b ". The closing blank is added on each call, so runs on either
  // side of a tag stay apart.
  void Text(std::string_view text) {
    if (skip_ > 0) return;
    // White space as Unicode counts it: runs become one blank, ends go, one blank follows.
    std::string collapsed;
    bool space = false;
    for (size_t i = 0; i < text.size();) {
      base::DecodedRune r = base::DecodeRune(text.substr(i));
      if (base::IsSpace(r.rune)) {
        space = true;
      } else {
        if (space && !collapsed.empty()) collapsed += ' ';
        space = false;
        collapsed.append(text.substr(i, r.size));
      }
      i += r.size;
    }
    out_ += collapsed;
    out_ += ' ';
  }
  void Start(std::string_view name, bool self_closing) {
    if (SkipTag(name) && !self_closing) ++skip_;
    if (LineTag(name)) out_ += '\n';
  }
  void End(std::string_view name) {
    // The check keeps a stray end tag from taking the depth below zero, where the next script
    // would only bring it back to 0 and its text would show.
    if (SkipTag(name) && skip_ > 0) --skip_;
    if (LineTag(name)) out_ += '\n';
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  int skip_ = 0;
};

}  // namespace

// Decoded output is not scanned again: "&amp;lt;" gives "&lt;", not "<".
std::string DecodeHtmlReferences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      i += Reference(text, i, out);
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string HtmlText(std::string_view html) {
  Writer w;
  // References are decoded into this run while the scan stays on html, so a "<" from "&lt;" is
  // never taken for a tag.
  std::string text;  // the text run not yet handed over
  auto flush = [&] {
    if (!text.empty()) w.Text(text);
    text.clear();
  };
  size_t i = 0;
  const size_t n = html.size();
  while (i < n) {
    char c = html[i];
    if (c == '&') {
      i += Reference(html, i, text);
      continue;
    }
    if (c == '\0') {  // a NUL in text is dropped
      ++i;
      continue;
    }
    if (c != '<') {
      text += c;
      ++i;
      continue;
    }
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      flush();
      size_t body = i + 4;
      // "<!-->" and "<!--->" are complete, empty comments; searching for "-->" from here would
      // swallow the text after them.
      if (html.substr(body).starts_with(">")) {
        i = body + 1;
      } else if (html.substr(body).starts_with("->")) {
        i = body + 2;
      } else {
        size_t end = html.find("-->", body);
        size_t bang = html.find("--!>", body);
        // "--!>" is one character longer than "-->", so the added 1 makes end + 3 land after
        // either. A failed find gives npos, the largest value, so the comparison also works when
        // just one is found.
        if (bang < end) end = bang + 1;
        i = end == std::string_view::npos ? n : end + 3;
      }
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?") ||
        (rest.starts_with("</") && rest.size() > 2 && !AsciiAlpha(rest[2]) && rest[2] != '>')) {
      flush();  // doctype, bogus comment
      size_t end = html.find('>', i + 2);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    // Dropped without a flush, so "a</>b" stays the single word "ab".
    if (rest.starts_with("</>")) {
      i += 3;
      continue;
    }
    bool end_tag = rest.starts_with("</");
    size_t name_at = i + (end_tag ? 2 : 1);
    // A "<" with no letter after it is text, as in "1 < 2".
    if (name_at >= n || !AsciiAlpha(html[name_at])) {
      if (end_tag && name_at >= n) {
        text += "</";
        i = n;
        continue;
      }
      text += '<';
      ++i;
      continue;
    }
    // A tag: its name, then attributes up to the closing ">" outside quotes.
    size_t k = name_at;
    while (k < n && !HtmlSpace(html[k]) && html[k] != '/' && html[k] != '>') ++k;
    std::string name = Lower(html.substr(name_at, k - name_at));
    bool self_closing = false;
    char quote = 0;
    bool in_value = false;
    bool closed = false;
    for (; k < n; ++k) {
      char ch = html[k];
      if (quote != 0) {
        if (ch == quote) quote = 0;
        continue;
      }
      if (ch == '>') {
        // The slash counts in <br/>, but in <a href=x/> it belongs to the unquoted value.
        self_closing = k > name_at && html[k - 1] == '/' && !in_value;
        closed = true;
        break;
      }
      if (ch == '=') {
        in_value = true;
        size_t v = k + 1;
        while (v < n && HtmlSpace(html[v])) ++v;
        // Quotes matter only at the start of a value, so an apostrophe elsewhere in a tag cannot
        // hide its ">". Moving k onto the opening quote lets the loop step past it rather than
        // read it as the closing one.
        if (v < n && (html[v] == '"' || html[v] == '\'')) {
          quote = html[v];
          k = v;
        }
        continue;
      }
      if (HtmlSpace(ch)) in_value = false;
    }
    if (!closed) {  // a tag cut off by the end of the text is dropped
      flush();
      break;
    }
    // The text before the tag must be written before Start or End changes the skip depth, or it
    // would be judged by the wrong state.
    flush();
    i = k + 1;
    if (end_tag) {
      w.End(name);
      continue;
    }
    w.Start(name, self_closing);
    // Raw text (script, style and the like) and escapable text (title, textarea) run to their
    // own end tag.
    bool raw = name == "script" || name == "style" || name == "xmp" || name == "iframe" ||
               name == "noembed" || name == "noframes";
    bool escapable = name == "title" || name == "textarea";
    if (name == "plaintext") {
      w.Text(html.substr(i));
      break;
    }
    // As HTML has it, the self-closing mark does not keep these from opening their text.
    if (raw || escapable) {
      size_t end = i;
      while (true) {
        end = html.find("</", end);
        if (end == std::string_view::npos) break;
        std::string candidate = Lower(html.substr(end + 2, name.size()));
        size_t after = end + 2 + name.size();
        // The name must end here too: "</scripts>" does not close a script.
        if (candidate == name &&
            (after >= n || HtmlSpace(html[after]) || html[after] == '/' || html[after] == '>')) {
          break;
        }
        end += 2;
      }
      std::string_view content = html.substr(i, (end == std::string_view::npos ? n : end) - i);
      if (!content.empty()) {
        // References count in title and textarea but not in raw text. The content of script and
        // style also goes to the Writer, which drops it while skipping.
        if (escapable) {
          w.Text(DecodeHtmlReferences(content));
        } else {
          w.Text(content);
        }
      }
      // The position stays on the end tag, so the main loop reads it and calls End, which lowers
      // the skip depth again.
      i = end == std::string_view::npos ? n : end;
    }
  }
  // Writes the text after the last tag; the early exits have already emptied the run.
  flush();
  return w.Take();
}

}  // namespace ostrel::ingest
