/*
 * Turns an XML text into a fenced block by pulling raw tokens one at a time and writing each out
 * at once, so no tree is built. Two values carry the layout from token to token: the depth, which
 * sets the indent, and open_line, which says whether the next text or end tag still belongs on the
 * start tag's line. The fence is chosen last, from the finished body.
 */
#include "ingest/xml_code_block.h"

#include <algorithm>

#include "ingest/limits.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads only the source, byte by byte, so an escape it has written is never escaped again. Quotes
// matter only in attributes, which the caller writes between double quotes.
void Escape(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>' && !attribute) {
      out += "&gt;";
    } else if (c == '"' && attribute) {
      out += "&quot;";
    } else {
      out += c;
    }
  }
}

}  // namespace

XmlReader XmlDecoder(std::string_view text) { return XmlReader(text, XmlMode::kRaw, true); }

bool EncodedFile(std::string_view text) {
  if (text.size() < kMinEncodedBytes) return false;
  size_t runs = 0;
  bool in_run = false;
  for (char c : text) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=';
    if (!letter && !Blank(c)) return false;
    if (letter && !in_run) ++runs;
    in_run = letter;
  }
  // Long runs tell wrapped Base64 from prose: 20 lines of 76 letters and a line feed are 1540
  // bytes against 64 * 20 = 1280, which passes.
  return text.size() >= 64 * runs;
}

std::string CodeFence(std::string_view body) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : body) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

base::Result<std::string> XmlCodeBlock(std::string_view text) {
  XmlReader reader = XmlDecoder(text);
  std::string body;
  long depth = 0;
  bool open_line = false;
  auto new_line = [&] {
    if (!body.empty()) body += '\n';
    body.append(static_cast<size_t>(2 * std::max(0L, depth)), ' ');
  };
  while (true) {
    auto token = reader.Next();
    if (!token) return base::Fail(Unreadable("invalid XML"));
    if (!*token) break;
    const XmlToken& t = **token;
    switch (t.type) {
      case XmlToken::Type::kStart:
        new_line();
        body += '<';
        body += t.name;
        for (const XmlAttr& a : t.attrs) {
          body += ' ';
          body += a.name;
          body += "=\"";
          Escape(body, a.value, true);
          body += '"';
        }
        body += '>';
        ++depth;
        open_line = true;
        break;
      case XmlToken::Type::kText: {
        std::string_view s = runes::TrimSpace(t.text);
        if (s.empty()) break;
        // Text leaves open_line as it was: after a start tag the end tag follows on the same line,
        // after a child the text and the end tag each get their own.
        if (!open_line) new_line();
        if (EncodedFile(s)) {
          body += "[base64 data, " + std::to_string(s.size() / 1024) + " KB]";
        } else {
          Escape(body, s, false);
        }
        break;
      }
      case XmlToken::Type::kComment:
        new_line();
        body += "<!--" + t.text + "-->";
        open_line = false;
        break;
      case XmlToken::Type::kDirective:
        new_line();
        body += "<!" + t.text + ">";
        open_line = false;
        break;
      case XmlToken::Type::kProcInst:
        new_line();
        body += "<?" + t.name + " " + t.text + "?>";
        open_line = false;
        break;
      case XmlToken::Type::kEnd:
        --depth;
        // Raw mode matches no end tags, so this count catches one too many. Lowering the depth
        // first also puts the end tag at its start tag's indent.
        if (depth < 0) return base::Fail(Unreadable("invalid XML"));
        if (!open_line) new_line();
        body += "</" + t.name + ">";
        open_line = false;
        break;
    }
  }
  if (depth != 0 || body.empty()) return base::Fail(Unreadable("invalid XML"));
  std::string fence = CodeFence(body);
  return fence + "xml\n" + body + "\n" + fence + "\n";
}

}  // namespace ostrel::ingest
