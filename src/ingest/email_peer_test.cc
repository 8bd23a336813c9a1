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

// The scripts lie in the temporary directory, from which node would start searching for a bare
// package name, so they spell out this path. It ends in "/" because package names are appended
// directly.
const std::string kPeers = OSTREL_SOURCE_DIR "/test/peers/node_modules/";

// Returns what the command prints on standard output. A non-zero exit is recorded as a failure of
// the running test, but the output is still returned, so callers check it as well.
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

// The temporary stream closes at the end of its statement, so the script is complete when the
// returned path is run.
std::string WriteScript(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// The final line end opens no extra line, while empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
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

// Characters rather than UTF-8 bytes, so that two decodings can be compared by position even where
// their characters differ in encoded width.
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
  // Unsigned, because a negative char shifted right would index before the start of the digits.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The inverse of Hex: "c3a8" gives the two bytes C3 and A8. An odd last digit is ignored.
std::string Unhex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(EmailPeerTest, EveryWhatwgLabelNamesTheSameEncoding) {
  // The script prints the peer's table as one "label, tab, name" line per label, which the loop
  // below splits at the tab.
  std::string script = WriteScript(
      "labels.cjs", "const l = require('" + kPeers +
                        "whatwg-encoding/lib/labels-to-names.json');\n"
                        "for (const [k, v] of Object.entries(l)) console.log(k + '\\t' + v);\n");
  std::vector<std::string> lines = Lines(Shell("node " + script));
  // Without a lower bound, empty output from the script would let the loop pass with nothing
  // compared.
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
  // Single-byte encodings get the 224 bytes from 20 to FF, where position i holds byte i + 32; the
  // multi-byte ones get a short mixed-script text. Bytes and decoded text are printed as hex, so
  // that nothing in them can be taken for the tabs and line ends that divide the output.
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
    // Three fields: the encoding's name, the sample bytes and the peer's reading of them. The
    // middle one is t2 - t1 - 1 characters long, which leaves out both tabs.
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    std::string name = line.substr(0, t1);
    std::string bytes = Unhex(line.substr(t1 + 1, t2 - t1 - 1));
    std::string want = Unhex(line.substr(t2 + 1));
    // Ours decodes the very bytes the peer decoded, so a difference below lies in the decoders and
    // not in the samples.
    auto ours = CharsetDecode(bytes, name);
    ASSERT_TRUE(ours) << name;
    std::u32string a = Runes(*ours), b = Runes(want);
    // Positions stop matching once the lengths differ, so this gives one failure with both texts
    // in hex and goes on to the next encoding.
    if (a.size() != b.size()) {
      ADD_FAILURE() << name << ": " << Hex(*ours) << " vs " << Hex(want);
      continue;
    }
    // `i` counts characters, so bytes[i] is the byte behind a[i] only where each character takes
    // one byte; the two exceptions below are about such encodings.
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
      // Each entry names an encoding, a byte and the character the standard gives it. Byte DB of
      // macintosh, for one, must read as U+20AC whatever the peer says.
      static constexpr Judged kJudged[] = {
          {"macintosh", 0xBD, 0x03A9}, {"macintosh", 0xDB, 0x20AC}, {"macintosh", 0xF0, 0xF8FF}};
      bool judged = false;
      for (const Judged& j : kJudged) {
        if (name == j.encoding && static_cast<unsigned char>(bytes[i]) == j.byte) {
          EXPECT_EQ(static_cast<uint32_t>(a[i]), static_cast<uint32_t>(j.standard));
          judged = true;
        }
      }
      // Already held to the standard's value above; comparing with the peer as well would fail.
      if (judged) continue;
      // The casts make a failure print code points as plain numbers.
      EXPECT_EQ(static_cast<uint32_t>(a[i]), static_cast<uint32_t>(b[i]))
          << name << " byte " << std::hex << static_cast<int>(static_cast<unsigned char>(bytes[i]));
    }
  }
}

// htmlText beside the same rules applied to parse5's SAX events.
TEST(EmailPeerTest, HtmlTextAsParse5Tokens) {
  // Chosen for the places where HTML readers tend to part ways: entities without a semicolon,
  // numeric and unknown entities, self-closing tags, upper-case tags, ">" inside a quoted
  // attribute, a stray "<", and a title outside the head.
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
    // One file per sample, so the markup needs no quoting for the shell.
    std::ofstream(dir + "/html" + std::to_string(i) + ".html", std::ios::binary) << samples[i];
  }
  // The rules restated in JavaScript: the listed tags add a line end where they open and where
  // they close, and text outside the skipped elements has its white space collapsed and gets one
  // trailing space. "<p>Hello <b>world</b></p>" gives "\nHello world \n". A self-closing tag does
  // not start a skip, and an end tag lowers the counter only above zero. JSON.stringify keeps each
  // result on one line although it contains line ends.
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
  // Results are matched to samples by position, so a missing line has to stop the test here.
  ASSERT_EQ(want.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    std::string ours = HtmlText(samples[i]);
    // Our text is escaped the way JSON.stringify does it for the characters these samples yield;
    // the bytes of non-ASCII characters pass through unchanged, as both sides are UTF-8.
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

namespace ostrel::ingest {
namespace {

// Messages written by python3's email package, read by us and by npm mailparser: the same
// subject, the same attachment names, the same plain text.
TEST(EmailPeerTest, PythonMessagesReadLikeMailparserReadsThem) {
  std::string dir = ::testing::TempDir() + "/eml-peer";
  std::filesystem::create_directories(dir);
  // Writes three messages: one with plain and HTML alternatives, one with a PDF, a Word file, a
  // zip archive and a forwarded message that has a PDF of its own, and one with a Japanese
  // subject. "Subject: X" is a placeholder that with_subject replaces in the finished bytes, so
  // the subject goes out in ISO-8859-1 or Shift_JIS encoded words. The Word file is a zip holding
  // just word/document.xml, and the long accented file name is given as a tuple to be sent in the
  // extended parameter form.
  std::string writer = WriteScript("eml.py", R"PY(
import sys, io, re, zipfile
from email.message import EmailMessage
from email.header import Header
from email import policy
out = sys.argv[1]

def docx(text):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        z.writestr("word/document.xml", '<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>'
                   + text + '</w:t></w:r></w:p></w:body></w:document>')
    return b.getvalue()

m = EmailMessage()
m["Subject"] = "Riunione di lunedì — ordine del giorno"
m["From"] = "Anna Bianchi <anna@example.it>"
m["To"] = "team@example.it"
m.set_content("Ciao a tutti,\nl'ordine del giorno è in allegato.\n")
m.add_alternative("<html><body><p>Ciao a tutti,</p><p>HTML version</p></body></html>",
                  subtype="html")
open(out + "/alternative.eml", "wb").write(bytes(m))

def with_subject(data, header):
    return re.sub(rb"^Subject: X$", b"Subject: " + header.encode().encode(), data, count=1,
                  flags=re.M)

m = EmailMessage()
m["Subject"] = "X"
m["From"] = "billing@example.it"
m.set_content("Trovate la fattura allegata.")
m.add_attachment(b"%PDF-1.4 fake", maintype="application", subtype="pdf",
                 filename="fattura 2024.pdf")
m.add_attachment(docx("Testo del contratto"), maintype="application",
                 subtype="vnd.openxmlformats-officedocument.wordprocessingml.document",
                 filename=("utf-8", "", "contratto firmato definitivo versione finale "
                           "con un nome molto lungo àèìòù.docx"))
m.add_attachment(b"PK\x03\x04", maintype="application", subtype="zip", filename="archivio.zip")
inner = EmailMessage()
inner["Subject"] = "Messaggio inoltrato"
inner.set_content("Testo inoltrato.")
inner.add_attachment(b"%PDF-inner", maintype="application", subtype="pdf",
                     filename="interno.pdf")
m.add_attachment(inner)
open(out + "/mixed.eml", "wb").write(with_subject(m.as_bytes(), Header("Fattura di café",
                                                                        "iso-8859-1")))

m = EmailMessage()
m["Subject"] = "X"
m["From"] = "jp@example.jp"
m.set_content("本文です。", charset="utf-8")
open(out + "/sjis.eml", "wb").write(with_subject(m.as_bytes(), Header("日本語の件名", "shift_jis")))
)PY");
  Shell("/usr/bin/python3 " + writer + " " + dir);
  // Prints one JSON line per message with the subject, the trimmed text and the attachment names;
  // attachments without a file name are filtered out.
  std::string reader = WriteScript(
      "mailparser.cjs",
      "const { simpleParser } = require('" + kPeers +
          "mailparser');\n"
          "const fs = require('fs');\n"
          "(async () => {\n"
          "  for (const f of process.argv.slice(2)) {\n"
          "    const m = await simpleParser(fs.readFileSync(f));\n"
          "    console.log(JSON.stringify({subject: m.subject, text: (m.text || '').trim(),\n"
          "      names: m.attachments.map(a => a.filename).filter(Boolean)}));\n"
          "  }\n"
          "})();\n");
  // The command line and the loop below both follow this order, so verdicts[i] belongs to
  // files[i].
  const std::vector<std::string> files = {"alternative.eml", "mixed.eml", "sjis.eml"};
  std::string args;
  for (const auto& f : files) args += " " + dir + "/" + f;
  std::vector<std::string> verdicts = Lines(Shell("node " + reader + args));
  ASSERT_EQ(verdicts.size(), files.size());
  // Each verdict line is checked by python's json against our Markdown.
  std::string checker = WriteScript("check.py", R"PY(
import json, sys
peer = json.loads(sys.argv[1])
ours = open(sys.argv[2], encoding="utf-8").read()
problems = []
if "Subject: " + peer["subject"] + "\n" not in ours:
    problems.append("subject %r" % peer["subject"])
for name in peer["names"]:
    if ("Attachment: " + name) not in ours and ("Attachment not read: " + name) not in ours:
        problems.append("attachment %r" % name)
first = peer["text"].split("\n")[0].strip()
if first not in ours:
    problems.append("text %r" % first)
print("ok" if not problems else "; ".join(problems))
)PY");
  for (size_t i = 0; i < files.size(); ++i) {
    std::string eml;
    {
      std::ifstream in(dir + "/" + files[i], std::ios::binary);
      eml.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Goes in through the general reader with the type taken from the file name, so the choice of
    // the e-mail reader is tested along with the reader itself.
    auto read = ReadWithAttachments(TypeOf(files[i]).first, eml);
    ASSERT_TRUE(read) << files[i] << ": " << read.error().Message();
    std::string md;
    for (const auto& p : read->pages) md += p;
    // Overwritten for each message; the checker runs in the same round, before the next one
    // replaces it.
    std::ofstream(dir + "/ours.md", std::ios::binary) << md;
    // Quotes the JSON for the shell: inside single quotes, a ' is written as '\'' (close, escaped
    // quote, reopen). The first message needs this, as its text contains "l'ordine".
    std::string quoted = "'";
    for (char c : verdicts[i]) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    EXPECT_EQ(Shell("/usr/bin/python3 " + checker + " " + quoted + " " + dir + "/ours.md"), "ok\n")
        << files[i] << "\n"
        << md;
    if (files[i] == "mixed.eml") {
      // The two PDFs are left for the cloud: the second comes from inside the forwarded message,
      // whose reader appends to the same list. The Word file is read inline and the zip archive
      // leaves a note, so neither is counted.
      ASSERT_EQ(read->attachments.size(), 2u);
      EXPECT_EQ(read->attachments[0].name, "fattura 2024.pdf");
      EXPECT_EQ(read->attachments[1].name, "interno.pdf");
      // "###" because the attachment sits in the outermost multipart, at depth 1, and headings
      // start two levels deeper.
      EXPECT_THAT(md, testing::HasSubstr("### Attachment: contratto firmato definitivo versione "
                                         "finale con un nome molto lungo àèìòù.docx\n\nTesto del "
                                         "contratto\n"));
      EXPECT_THAT(md, testing::HasSubstr("Attachment not read: archivio.zip"));
    }
  }
}

}  // namespace
}  // namespace ostrel::ingest
