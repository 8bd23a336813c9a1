// The e-mail pieces against peers: npm whatwg-encoding for the charset labels and decoders,
// npm parse5-sax-parser for the HTML text, python3's email package writing messages and npm
// mailparser reading them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "ingest/charset.h"
#include "ingest/email.h"
#include "ingest/html_text.h"
#include "ingest/read.h"

namespace ostrel::ingest {
namespace {

const std::string kPeers = OSTREL_SOURCE_DIR "/test/peers/node_modules/";

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  return out;
}

std::string WriteScript(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    out += r.rune;
    i += r.size;
  }
  return out;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(EmailPeerTest, EveryWhatwgLabelNamesTheSameEncoding) {
  std::string script = WriteScript(
      "labels.cjs", "const l = require('" + kPeers +
                        "whatwg-encoding/lib/labels-to-names.json');\n"
                        "for (const [k, v] of Object.entries(l)) console.log(k + '\\t' + v);\n");
  std::vector<std::string> lines = Lines(Shell("node " + script));
  ASSERT_GT(lines.size(), 200u);
  for (const std::string& line : lines) {
    size_t tab = line.find('\t');
    std::string label = line.substr(0, tab), name = line.substr(tab + 1);
    auto ours = EncodingOfLabel(label);
    ASSERT_TRUE(ours) << label;
    EXPECT_EQ(*ours, name) << label;
  }
}

// Each encoding whatwg-encoding decodes reads the same sample as ours: every byte for the
// single-byte ones, and text that iconv-lite wrote in it for the others.
TEST(EmailPeerTest, EveryDecoderReadsAsWhatwgEncodingReads) {
  std::string script = WriteScript(
      "decode.cjs",
      "const w = require('" + kPeers +
          "whatwg-encoding');\n"
          "const iconv = require('" +
          kPeers +
          "iconv-lite');\n"
          "const names = require('" +
          kPeers +
          "whatwg-encoding/lib/supported-names.json');\n"
          "const multi = ['GBK','gb18030','Big5','EUC-JP','Shift_JIS','EUC-KR','UTF-8','UTF-16BE',"
          "'UTF-16LE'];\n"
          "for (const n of names) {\n"
          "  let bytes;\n"
          "  if (multi.includes(n)) bytes = iconv.encode('Caff\\u00e8 \\u65e5\\u672c "
          "\\ud55c\\uad6d "
          "\\u4e2d\\u6587 \\u00fc \\u20ac x', n === 'UTF-16BE' ? 'utf16-be' : n === 'UTF-16LE' ? "
          "'utf16-le' : n);\n"
          "  else { bytes = Buffer.alloc(224); for (let i = 0; i < 224; i++) bytes[i] = i + 32; }\n"
          "  const text = w.decode(bytes, n);\n"
          "  console.log(n + '\\t' + bytes.toString('hex') + '\\t' + Buffer.from(text, "
          "'utf8').toString('hex'));\n"
          "}\n");
  std::vector<std::string> lines = Lines(Shell("node " + script));
  ASSERT_GT(lines.size(), 30u);
  for (const std::string& line : lines) {
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    std::string name = line.substr(0, t1);
    std::string bytes = Unhex(line.substr(t1 + 1, t2 - t1 - 1));
    std::string want = Unhex(line.substr(t2 + 1));
    auto ours = CharsetDecode(bytes, name);
    ASSERT_TRUE(ours) << name;
    std::u32string a = Runes(*ours), b = Runes(want);
    if (a.size() != b.size()) {
      ADD_FAILURE() << name << ": " << Hex(*ours) << " vs " << Hex(want);
      continue;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      // Where the peer reads U+FFFD, the standard's tables read a byte the code page leaves
      // undefined as the C1 control of the same number (windows-1252: 81, 8D, 8F, 90, 9D).
      if (b[i] == 0xFFFD && a[i] >= 0x80 && a[i] <= 0x9F &&
          a[i] == static_cast<unsigned char>(bytes[i])) {
        continue;
      }
      // The peer's Mac Roman table predates the one the standard follows (Apple's current one).
      struct Judged {
        const char* encoding;
        unsigned char byte;
        char32_t standard;
      };
      static constexpr Judged kJudged[] = {
          {"macintosh", 0xBD, 0x03A9}, {"macintosh", 0xDB, 0x20AC}, {"macintosh", 0xF0, 0xF8FF}};
      bool judged = false;
      for (const Judged& j : kJudged) {
        if (name == j.encoding && static_cast<unsigned char>(bytes[i]) == j.byte) {
          EXPECT_EQ(static_cast<uint32_t>(a[i]), static_cast<uint32_t>(j.standard));
          judged = true;
        }
      }
      if (judged) continue;
      EXPECT_EQ(static_cast<uint32_t>(a[i]), static_cast<uint32_t>(b[i]))
          << name << " byte " << std::hex << static_cast<int>(static_cast<unsigned char>(bytes[i]));
    }
  }
}

// htmlText beside the same rules applied to parse5's SAX events.
TEST(EmailPeerTest, HtmlTextAsParse5Tokens) {
  const std::vector<std::string> samples = {
      "<p>Hello <b>world</b></p><div>two&nbsp;&amp;&lt;three</div>",
      "<html><head><title>T</title><style>p { color: red }</style></head><body>"
      "<h1>Head</h1><ul><li>one</li><li>two</li></ul><table><tr><td>a</td><td>b</td></tr>"
      "</table><script>if (a < b) { document.write('<p>x</p>') }</script>after</body></html>",
      "text &copy &notin; &notit; &#x263a; &#128512; &#150; &unknown; &amp",
      "<!DOCTYPE html><!-- comment <p> --><br/>line<br>next<p/>self",
      "<script/>not skipped <style>skip</style> shown",
      "  lots   of \n\n white\tspace  <p>  </p>  ",
      "<textarea>&lt;raw&gt; <b>x</b></textarea><title>a &amp; b</title>",
      "a < b > c <3 </ d",
      "<P CLASS=\"x\">Upper</P><DIV>case</DIV>",
      "<a href='x>y'>link</a><img alt=\"<p>\">",
  };
  std::string dir = ::testing::TempDir();
  for (size_t i = 0; i < samples.size(); ++i) {
    std::ofstream(dir + "/html" + std::to_string(i) + ".html", std::ios::binary) << samples[i];
  }
  std::string script = WriteScript(
      "htmltext.mjs",
      "import { SAXParser } from '" + kPeers +
          "parse5-sax-parser/dist/index.js';\n"
          "import fs from 'fs';\n"
          "const lines = new "
          "Set(['p','div','table','tr','li','br','h1','h2','h3','h4','h5','h6']);\n"
          "const skips = new Set(['head','style','script']);\n"
          "for (const file of process.argv.slice(2)) {\n"
          "  let out = '', skip = 0;\n"
          "  const sax = new SAXParser();\n"
          "  sax.on('startTag', t => { if (skips.has(t.tagName) && !t.selfClosing) skip++;"
          " if (lines.has(t.tagName)) out += '\\n'; });\n"
          "  sax.on('endTag', t => { if (skips.has(t.tagName) && skip > 0) skip--;"
          " if (lines.has(t.tagName)) out += '\\n'; });\n"
          "  sax.on('text', t => { if (skip === 0) out += t.text.split(/\\s+/u).filter(Boolean)"
          ".join(' ') + ' '; });\n"
          "  sax.end(fs.readFileSync(file, 'utf8'));\n"
          "  await new Promise(r => sax.on('finish', r));\n"
          "  console.log(JSON.stringify(out));\n"
          "}\n");
  std::string files;
  for (size_t i = 0; i < samples.size(); ++i)
    files += " " + dir + "/html" + std::to_string(i) + ".html";
  std::vector<std::string> want = Lines(Shell("node " + script + files));
  ASSERT_EQ(want.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    std::string ours = HtmlText(samples[i]);
    std::string json = "\"";
    for (unsigned char c : ours) {
      if (c == '"' || c == '\\') json += '\\';
      if (c == '\n') {
        json += "\\n";
        continue;
      }
      if (c == '\t') {
        json += "\\t";
        continue;
      }
      json += static_cast<char>(c);
    }
    json += "\"";
    EXPECT_EQ(json, want[i]) << samples[i];
  }
}

}  // namespace
}  // namespace ostrel::ingest
