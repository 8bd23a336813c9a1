/*
 * Feeds messages written as string literals through EmailMarkdown and EmailPages and compares the
 * resulting text, the attachments handed back and the errors. Most cases go through Markdown,
 * which turns a failure into a test failure and an empty string; the multipart ones are put
 * together with PartOf and Mixed, which have to agree on the boundary BB. Smaller tests call the
 * pieces directly: media type parameters, transfer encodings, charset labels. The test of the text
 * limit also compares the peak memory of reading forty attachments with that of reading two.
 */
#include "ingest/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ingest/charset.h"
#include "ingest/html_text.h"
#include "ingest/limits.h"
#include "ingest/peak_rss_test.h"
#include "ingest/read.h"
#include "ingest/zip_writer_test.h"

namespace ostrel::ingest {
namespace {

using ::testing::HasSubstr;

// A refused message is reported here and gives "", so a loop over cases goes on to the next one.
// The streamed error is evaluated only when the check fails, so error() is not called on a good
// result. Without a vector from the caller the attachments go into a local one and are lost.
std::string Markdown(const std::string& eml, std::vector<Attachment>* attachments = nullptr) {
  std::vector<Attachment> local;
  auto md = EmailMarkdown(eml, 0, attachments ? *attachments : local);
  EXPECT_TRUE(md) << md.error().Message();
  return md ? *md : "";
}

// X-Other is left out of the text while Subject, From, To and Date stay. The folded To line is
// joined with a single blank, and each CRLF of headers and body comes out as a bare LF.
TEST(EmailTest, PlainMessage) {
  EXPECT_EQ(
      Markdown("Subject: Hello\r\nX-Other: no\r\nFrom: A <a@x.it>\r\nTo: b@y.it,\r\n c@z.it\r\n"
               "Date: Tue, 5 Mar 2024 10:00:00 +0100\r\n\r\nLine one\r\nLine two\r\n"),
      "Subject: Hello\nFrom: A <a@x.it>\nTo: b@y.it, c@z.it\n"
      "Date: Tue, 5 Mar 2024 10:00:00 +0100\n\nLine one\nLine two\n");
}

// The blank between two encoded words is dropped but the one before plain text stays, hence "ab c"
// from a, b and c. In the Q form an underscore stands for a blank. A word with a bad escape or an
// unknown charset is kept as written instead of being half decoded.
TEST(EmailTest, EncodedWords) {
  struct Case {
    const char* subject;
    const char* want;
  } cases[] = {
      {"=?UTF-8?B?Q2Fmw6k=?=", "Café"},
      {"=?iso-8859-1?q?caf=E9_cr=E8me?=", "café crème"},
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?= c", "ab c"},
      {"=?shift_jis?B?k/qWe4zq?=", "日本語"},
      {"=?UTF-8?Q?bad=ZZ?=", "=?UTF-8?Q?bad=ZZ?="},
      {"=?unknown-charset?Q?x?=", "=?unknown-charset?Q?x?="},
      {"plain =?utf-8?q?mixed?= text", "plain mixed text"},
  };
  for (const Case& c : cases) {
    // The message ends at the blank line, so the wanted text is the subject line alone, with no
    // empty line after it.
    EXPECT_EQ(Markdown(std::string("Subject: ") + c.subject + "\n\n"),
              std::string("Subject: ") + c.want + "\n")
        << c.subject;
  }
}

// Types and parameter names compare in lower case. A name split into numbered pieces is joined
// under its plain key: "tr%C3%A8s", " long" and "%2Epdf" give "très long.pdf", where the pieces
// marked with a final star are percent-decoded and the charset comes from the first.
TEST(EmailTest, MediaTypeParameters) {
  struct Case {
    const char* value;
    const char* type;
    const char* key;
    const char* want;
  } cases[] = {
      {"text/plain; charset=\"utf-8\"", "text/plain", "charset", "utf-8"},
      {"Application/PDF; NAME=a.pdf", "application/pdf", "name", "a.pdf"},
      {"attachment; filename*=UTF-8''caf%C3%A9.pdf", "attachment", "filename", "café.pdf"},
      {"attachment; filename*0*=UTF-8''tr%C3%A8s; filename*1=\" long\"; filename*2*=%2Epdf",
       "attachment", "filename", "très long.pdf"},
      {"attachment; filename*=iso-8859-1'it'caf%E9.txt", "attachment", "filename", "café.txt"},
      {"text/plain;", "text/plain", "charset", ""},
  };
  for (const Case& c : cases) {
    auto mt = ParseMediaType(c.value);
    ASSERT_TRUE(mt) << c.value;
    EXPECT_EQ(mt->type, c.type);
    // A key that is absent reads as an empty string through operator[], which is what the case
    // with only a trailing semicolon expects.
    EXPECT_EQ(mt->params[c.key], c.want) << c.value;
  }
  // In order: nothing at all, no subtype, a blank inside the type, a parameter without a value, a
  // quote left open, and the same parameter twice.
  for (const char* bad : {"", "text/", "te xt/plain", "text/plain; a", "text/plain; a=\"open",
                          "text/plain; a=1; a=2"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

TEST(EmailTest, TransferEncodings) {
  // An equals sign at the end of a line joins it to the next, with CRLF or a bare LF, and the
  // blank before that sign is kept. Blanks at the end of an ordinary line are dropped, as after
  // "long", and =3D gives a literal equals sign.
  EXPECT_EQ(DecodeQuotedPrintable("caf=C3=A9 =\r\nlong   \r\nline=3D=\n"), "café long\r\nline=");
  EXPECT_EQ(DecodeQuotedPrintable("a=zz b=4"), "a=zz b=4");  // kept as written
  // Blanks, tabs and line breaks are skipped wherever they fall, even where they split a group of
  // four characters.
  EXPECT_EQ(DecodeBase64Body("aGVs bG8g\r\n\td29y bGQ="), "hello world");
  // A character outside the alphabet refuses the whole body; no decoded beginning is returned.
  EXPECT_FALSE(DecodeBase64Body("aGVsbG8!"));
  // Seven characters: the last group of four lacks its padding.
  EXPECT_FALSE(DecodeBase64Body("aGVsbG8"));
}

// Puts text before the first delimiter and after the closing one, so each case built here also
// checks that neither reaches the output. parts has to end with a line break, as PartOf leaves it,
// or the closing delimiter would not start a line.
std::string Mixed(const std::string& parts, const std::string& type = "multipart/mixed") {
  return "Subject: S\r\nContent-Type: " + type + "; boundary=\"BB\"\r\n\r\npreamble\r\n" + parts +
         "--BB--\r\nepilogue\r\n";
}

// The line break after the body belongs to the delimiter that follows, not to the content, so a
// body of "PK" is two bytes long.
std::string PartOf(const std::string& header, const std::string& body) {
  return "--BB\r\n" + header + "\r\n\r\n" + body + "\r\n";
}

// A part that cannot be read is told only when it has a name: base64 of "!!!!" leaves no trace
// without one and "Attachment not read: scan.pdf" with one. A name also turns text into an
// attachment: notes.txt gets its own heading and page.html is not read, though unnamed parts of
// these types become body text.
TEST(EmailTest, Parts) {
  // Raw bytes are written as escapes: \xe8 is è in ISO-8859-1 and has to come out as the UTF-8
  // pair \xc3\xa8, in names as in bodies. The body "\xe8 tutto" names no charset and is not valid
  // UTF-8, yet it still reads as è.
  struct Case {
    const char* name;
    std::string eml;
    std::string want;  // after the subject line
  } cases[] = {
      {"alternative keeps the plain part",
       Mixed(PartOf("Content-Type: text/html", "<p>html</p>") +
                 PartOf("Content-Type: text/plain", "plain"),
             "multipart/alternative"),
       "\nplain\n"},
      {"alternative of html only",
       Mixed(PartOf("Content-Type: text/html; charset=utf-8",
                    "<html><head><title>t</title><style>p{}</style></head><body><h1>Title</h1>"
                    "<p>One &amp; two</p><div>three<br>four</div><script>x()</script></body>"
                    "</html>"),
             "multipart/alternative"),
       "\nTitle \n\nOne & two \n\nthree \nfour\n"},
      {"pdf attachment",
       Mixed(PartOf("Content-Type: text/plain", "See attached.") +
             PartOf("Content-Type: application/pdf; name=\"invoice.pdf\"\r\n"
                    "Content-Transfer-Encoding: base64",
                    "JVBERi0xLjQK")),
       "\nSee attached.\n\nAttachment: invoice.pdf\n"},
      {"inline text file is an attachment",
       Mixed(PartOf("Content-Type: text/plain\r\nContent-Disposition: inline; filename=notes.txt",
                    "note text")),
       "\n### Attachment: notes.txt\n\nnote text\n"},
      {"not read",
       Mixed(PartOf("Content-Type: application/zip; name=a.zip", "PK") +
             PartOf("Content-Type: text/html; name=page.html", "<p>x</p>") +
             PartOf("Content-Type: audio/mpeg; name=a.mp3", "ID3")),
       "\nAttachment not read: a.zip\n\nAttachment not read: page.html\n\nAttachment not read: "
       "a.mp3\n"},
      {"broken base64 vanishes",
       Mixed(PartOf("Content-Transfer-Encoding: base64", "!!!!") +
             PartOf("Content-Type: text/plain", "kept")),
       "\nkept\n"},
      {"broken base64 of a named part is told",
       Mixed(PartOf("Content-Type: application/pdf; name=\"scan.pdf\"\r\n"
                    "Content-Transfer-Encoding: base64",
                    "!!!!") +
             PartOf("Content-Type: text/plain", "kept")),
       "\nAttachment not read: scan.pdf\n\nkept\n"},
      {"a raw 8-bit name in the part's charset",
       Mixed(PartOf("Content-Type: text/html; charset=iso-8859-1; name=fattura_\xe8.html",
                    "<p>x</p>")),
       "\nAttachment not read: fattura_\xc3\xa8.html\n"},
      {"a raw UTF-8 name",
       Mixed(PartOf("Content-Type: application/pdf; name=relazione_\xc3\xa8.pdf", "%PDF")),
       "\nAttachment: relazione_\xc3\xa8.pdf\n"},
      {"charsets",
       Mixed(PartOf("Content-Type: text/plain; charset=iso-8859-1", "caf\xe9") +
             PartOf("Content-Type: text/plain", "\xe8 tutto")),
       "\ncafé\n\nè tutto\n"},
      {"path names keep the last element",
       Mixed(PartOf("Content-Type: application/pdf; name=\"../../etc/x.pdf\"", "%PDF")),
       "\nAttachment: x.pdf\n"},
      {"an unnamed picture is passed over", Mixed(PartOf("Content-Type: image/png", "PNG")), ""},
      {"attached message",
       Mixed(PartOf("Content-Type: message/rfc822",
                    "Subject: Inner\r\nContent-Type: text/plain\r\n\r\ninner body")),
       "\n### Attached email\n\nSubject: Inner\n\ninner body\n"},
      {"unreadable attached message", Mixed(PartOf("Content-Type: message/rfc822; name=m.eml", "")),
       "\nAttachment not read: m.eml\n"},
      {"missing closing delimiter drops the last part",
       "Subject: S\r\nContent-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n\r\none\r\n--BB\r\n"
       "\r\ntwo",
       "\none\n"},
  };
  for (const Case& c : cases) {
    std::vector<Attachment> attachments;
    // A want starts with a line break because an empty line parts the headers from the content.
    // The unnamed picture leaves no content, so its want is empty.
    EXPECT_EQ(Markdown(c.eml, &attachments), "Subject: S\n" + c.want) << c.name;
  }
}

// Attachments of an attached message land in the same vector as those of the outer one, in the
// order in which they are met.
TEST(EmailTest, AttachmentsHandedBack) {
  std::vector<Attachment> attachments;
  // The inner message has its own boundary, CC, so its delimiter lines are not taken for those of
  // the outer BB.
  std::string inner =
      "Subject: Inner\r\nContent-Type: multipart/mixed; boundary=CC\r\n\r\n--CC\r\n"
      "Content-Type: application/pdf; name=inner.pdf\r\n\r\n%PDF-inner\r\n--CC--\r\n";
  Markdown(Mixed(PartOf("Content-Type: image/png; name=pic.png", "PNG") +
                 PartOf("Content-Type: message/rfc822", inner)),
           &attachments);
  // Stops the test here on a wrong count, since the lines below index both elements.
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].name, "pic.png");
  EXPECT_EQ(attachments[0].type.kind, Kind::kImage);
  EXPECT_EQ(attachments[1].name, "inner.pdf");
  EXPECT_EQ(attachments[1].type.kind, Kind::kPDF);
  // The line break before the closing delimiter is not part of the data.
  EXPECT_EQ(attachments[1].data, "%PDF-inner");
}

TEST(EmailTest, NestingPastTheLimitIsDropped) {
  // Builds from the inside out: for two levels B2 wraps the text, then B1 wraps B2. Each level
  // needs a boundary of its own, or an inner delimiter would end the outer part. From ten levels
  // on, --B1 is also the beginning of --B10.
  auto nested = [](int levels) {
    std::string body = "Content-Type: text/plain\r\n\r\ndeepest";
    for (int i = levels; i >= 1; --i) {
      std::string b = "B" + std::to_string(i);
      body = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + body +
             "\r\n--" + b + "--\r\n";
    }
    // The subject joins the headers of the outermost multipart, so the message itself counts as
    // level one.
    return "Subject: N\r\n" + body;
  };
  // Sixteen levels are read. With one more the text is dropped without an error and the headers
  // remain; 3000 levels have to end the same way.
  EXPECT_THAT(Markdown(nested(16)), HasSubstr("deepest"));
  EXPECT_EQ(Markdown(nested(17)), "Subject: N\n");
  EXPECT_EQ(Markdown(nested(3000)), "Subject: N\n");
}

// Mail saved from a mailbox starts with its envelope line; one such line is passed over, in the
// message and in an attached one.
TEST(EmailTest, AMailboxEnvelopeLineIsPassedOver) {
  // The envelope line ends in CRLF here and in a bare LF in the attached message below; both have
  // to be recognised.
  EXPECT_EQ(Markdown("From alice@example.com Tue Mar  5 10:00:00 2024\r\nSubject: Ciao\r\n"
                     "From: Alice <alice@example.com>\r\n\r\nTesto\r\n"),
            "Subject: Ciao\nFrom: Alice <alice@example.com>\n\nTesto\n");
  EXPECT_EQ(Markdown(Mixed(PartOf("Content-Type: message/rfc822",
                                  "From bob@example.com Mon Jan  1 00:00:00 2024\nSubject: Inner"
                                  "\n\ninner body"))),
            "Subject: S\n\n### Attached email\n\nSubject: Inner\n\ninner body\n");
  std::vector<Attachment> none;
  // Only the first such line is passed over, so "From b" is read as a header and has no colon. In
  // the next check nothing follows the envelope line, which leaves no header to read.
  EXPECT_FALSE(EmailMarkdown("From a\r\nFrom b\r\nSubject: S\r\n\r\nx\r\n", 0, none));
  EXPECT_FALSE(EmailMarkdown("From a", 0, none));
}

TEST(EmailTest, Refusals) {
  std::vector<Attachment> attachments;
  // The last value begins with a blank, which marks the continuation of a header when there is
  // none before it.
  for (const char* bad : {"", "no colon here\r\n\r\nbody", " starts with a blank: x\r\n\r\n"}) {
    auto pages = EmailPages(bad, attachments);
    ASSERT_FALSE(pages) << bad;
    EXPECT_EQ(pages.error().Message(), "the file cannot be read: invalid email");
  }
  // The body alone fills kMaxTextBytes, so the subject line takes the message beyond it.
  std::string big = "Subject: big\r\n\r\n" + std::string(kMaxTextBytes, 'x');
  auto pages = EmailPages(big, attachments);
  ASSERT_FALSE(pages);
  EXPECT_TRUE(pages.error().Is(kErrTooLong));
}

// Base64 in lines of 76 characters, as mail programs write it.
std::string EncodeBase64(const std::string& data) {
  std::string out;
  // 57 bytes make 57 / 3 * 4 = 76 characters. As 57 is a multiple of 3, padding can appear only in
  // the last line, and the lines joined together are one valid base64 text.
  for (size_t at = 0; at < data.size(); at += 57) {
    size_t n = std::min<size_t>(57, data.size() - at);
    // Rounds up to whole groups: 57 bytes need 76 characters, 1 byte needs 4. EVP_EncodeBlock also
    // writes a NUL after its output, which falls on the string's own terminator.
    std::string line(4 * ((n + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()),
                    reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<int>(n));
    out += line + "\r\n";
  }
  return out;
}

// Attachments of 2 MB of text each, zipped small: the text passes the limit at the third, and
// the reading stops there instead of after the fortieth.
TEST(EmailTest, TextPastTheLimitStopsTheReadingAsItGrows) {
  std::string text;
  while (text.size() < 2'000'000) text += "parola ";
  std::string docx = fixtures::ZipOf(
      {{"word/document.xml",
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>" +
            text + "</w:t></w:r></w:p></w:body></w:document>"}});
  ASSERT_FALSE(docx.empty());
  // The attachments are declared as application/octet-stream, so the content type does not tell
  // that they are documents.
  auto message = [&](int attachments) {
    std::string eml =
        "Subject: Tanti allegati\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nIn allegato.\r\n";
    for (int i = 0; i < attachments; ++i) {
      eml += "--b\r\nContent-Type: application/octet-stream; name=\"a" + std::to_string(i) +
             ".docx\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + EncodeBase64(docx) + "\r\n";
    }
    return eml + "--b--\r\n";
  };
  std::string many = message(40);
  std::string two = message(2);
  // All forty together, encoded, stay under 2 MiB, so it is the unpacked text and not the size of
  // the message that passes the limit.
  EXPECT_LT(many.size(), 2u << 20);
  std::vector<Attachment> attachments;
  auto refused = EmailPages(many, attachments);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrTooLong));
  // Two of them stay within the limit.
  ASSERT_TRUE(EmailPages(two, attachments));
  // An attached message past the limit makes the whole message too long, not "not read".
  std::string outer =
      "Subject: Inoltro\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\""
      "\r\n\r\n--o\r\nContent-Type: message/rfc822\r\n\r\n" +
      many + "\r\n--o--\r\n";
  auto nested = EmailPages(outer, attachments);
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().Is(kErrTooLong));

  // The inner lambda holds a reference to eml, so the string has to outlive it; many and two live
  // until the test ends. Both expected outcomes, pages or too long, count as success.
  auto read = [](const std::string& eml) {
    return [&eml] {
      std::vector<Attachment> found;
      auto pages = EmailPages(eml, found);
      return pages || pages.error().Is(kErrTooLong);
    };
  };
  long many_kb = fixtures::ChildPeakKb(read(many));
  long two_kb = fixtures::ChildPeakKb(read(two));
  // A measurement of 0 would pass the bound below without proving anything. That bound allows the
  // forty 32 << 10 = 32768 KB more than the two.
  ASSERT_GT(many_kb, 0);
  ASSERT_GT(two_kb, 0);
  // Reading all forty held about 80 MB of text, and more in copies.
  EXPECT_LT(many_kb, two_kb + (32 << 10)) << many_kb << " KB beside " << two_kb << " KB";
}

// Case and surrounding blanks in a label do not matter. Several labels name a wider encoding than
// they say: latin1 and ISO-8859-1 give windows-1252, gb2312 gives GBK.
TEST(CharsetTest, Labels) {
  struct Case {
    const char* label;
    const char* encoding;  // nullptr: unknown
  } cases[] = {{"latin1", "windows-1252"}, {" ISO-8859-1 ", "windows-1252"},
               {"utf8", "UTF-8"},          {"Shift_JIS", "Shift_JIS"},
               {"gb2312", "GBK"},          {"x-unknown", nullptr},
               {"utf-7", nullptr}};
  for (const Case& c : cases) {
    auto got = EncodingOfLabel(c.label);
    if (c.encoding == nullptr) {
      EXPECT_FALSE(got) << c.label;
    } else {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, c.encoding);
    }
  }
  // windows-1252 reads the five undefined bytes as the C1 controls; DecodeText reads them as
  // U+FFFD. Each keeps its own rule.
  EXPECT_EQ(DecodeCharset("\x81\x8d\x8f\x90\x9d\x80", "windows-1252"),
            "\u0081\u008d\u008f\u0090\u009d\u20ac");
  // An unknown label is no failure: the byte \xe9 still comes out as é.
  EXPECT_EQ(DecodeCharset("caf\xe9", "no-such-label"), "caf\u00e9");
  // The length is passed because a literal alone would end at its first NUL byte.
  EXPECT_EQ(DecodeCharset(std::string("\0\0", 2), ""), "");
}

}  // namespace
}  // namespace ostrel::ingest
