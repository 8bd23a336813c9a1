// Every reader on damaged input: seeds of each format, cut, flipped and spliced in a fixed
// pseudo-random sequence. Each read either succeeds or fails with one of the reading errors;
// under the sanitizers this also proves no read past a buffer and no unbounded recursion.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ingest/limits.h"
#include "ingest/number_format.h"
#include "ingest/read.h"
#include "ingest/signed.h"
#include "ingest/zip.h"

namespace ostrel::ingest {
namespace {

// A small deterministic generator, so a failure names its case.
struct Lcg {
  uint64_t state;
  uint32_t Next() {
    // Unsigned arithmetic wraps modulo 2^64, which is the modulus of the generator.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are used because the low bits of such a generator repeat after short periods.
    // The result has 31 bits.
    return static_cast<uint32_t>(state >> 33);
  }
};

// Applies one to four random edits to a copy of the seed. The loop stops once the text is empty,
// since the position is taken modulo its size. The generator is passed by reference, so successive
// calls give different damage.
std::string Mutate(const std::string& seed, Lcg& rng) {
  std::string s = seed;
  int edits = 1 + static_cast<int>(rng.Next() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = rng.Next() % s.size();
    switch (rng.Next() % 5) {
      case 0:
        s[at] = static_cast<char>(rng.Next());
        break;
      case 1:
        s.resize(at);
        break;
      case 2:
        // substr makes a copy before the insertion, so splicing the string into itself is well
        // defined. The piece has at most 63 bytes and is shorter near the end.
        s.insert(at, s.substr(rng.Next() % s.size(), rng.Next() % 64));
        break;
      case 3:
        s.erase(at, rng.Next() % 16);
        break;
      default:
        // The literal has 14 characters, and index 14 is its terminating NUL, so all 15 values of
        // the remainder are in range.
        s.insert(at, 1, "<>&;\"'=\r\n\0\x80-:/"[rng.Next() % 15]);
    }
  }
  return s;
}

// Encodes one tag, length and content. Lengths below 0x80 take one byte; others take 0x82 and two
// bytes, high byte first, so 300 becomes 82 01 2C. Content must stay below 65536 bytes.
std::string Der(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    out += '\x82';
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xff);
  }
  return out + content;
}

struct Seed {
  const char* name;  // gives the type
  std::string data;
};

std::vector<Seed> Seeds() {
  // Built from the inside out, because each length depends on the finished content. The payload
  // <a>x</a> is an octet string (0x04) inside a constructed one (0x24), so a reader has to unwrap
  // both. None of the byte literals holds a zero byte, which would cut it short on conversion to
  // std::string.
  std::string envelope =
      Der(0x30,
          Der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02") +
              Der(0xA0, Der(0x30, Der(0x02, "\x01") + Der(0x31, "") +
                                      Der(0x30, Der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01") +
                                                    Der(0xA0, Der(0x24, Der(0x04, "<a>x</a>")))) +
                                      Der(0x31, ""))));
  return {
      {"a.xml",
       "<?xml version=\"1.0\"?><!DOCTYPE r><r a=\"1\"><!-- c --><b>t&amp;&#65;</b><![CDATA[x]]>"
       "<?pi x?></r>"},
      {"f.xml",
       "<FatturaElettronica><FatturaElettronicaHeader><CedentePrestatore><DatiAnagrafici>"
       "<Anagrafica><Denominazione>A</Denominazione></Anagrafica></DatiAnagrafici>"
       "</CedentePrestatore></FatturaElettronicaHeader><FatturaElettronicaBody><DatiGenerali>"
       "<DatiGeneraliDocumento><Numero>1</Numero><Data>2024-01-02</Data></DatiGeneraliDocumento>"
       "</DatiGenerali><DatiBeniServizi><DatiRiepilogo><ImponibileImporto>1.5</ImponibileImporto>"
       "</DatiRiepilogo></DatiBeniServizi></FatturaElettronicaBody></FatturaElettronica>"},
      {"a.csv", "a;b;\"c\"\"d\"\n1;\"2\n3\";4\n"},
      {"m.eml",
       "Subject: =?utf-8?q?x?=\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
       "Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n\r\n<p>caf=E9 &amp; <script>x</script></p>\r\n--B\r\nContent-Type: "
       "application/pdf; name*0*=utf-8''a%C3%A9; name*1=.pdf\r\nContent-Transfer-Encoding: "
       "base64\r\n\r\nJVBE\r\n--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: "
       "in\r\n\r\nbody\r\n"
       "--B--\r\n"},
      {"e.xml.p7m", envelope},
  };
}

// Damage may lead to these two errors only; any other error fails the tests.
bool Expected(const base::Error& e) { return e.Is(kErrUnreadable) || e.Is(kErrTooLong); }

TEST(HostileTest, DamagedInputGivesPagesOrAReadingError) {
  // One generator runs through all seeds, so changing a seed or the number of rounds also changes
  // the inputs of the seeds after it. Repeating a failing case means running from the start.
  Lcg rng{12345};
  for (const Seed& seed : Seeds()) {
    auto [type, known] = TypeOf(seed.name);
    ASSERT_TRUE(known) << seed.name;
    auto clean = ReadWithAttachments(type, seed.data);
    // The undamaged seed has to read first; otherwise the damaged copies could all fail early and
    // the test would pass without reaching the readers.
    ASSERT_TRUE(clean) << seed.name << ": " << clean.error().Message();
    for (int i = 0; i < 1500; ++i) {
      std::string input = Mutate(seed.data, rng);
      auto read = ReadWithAttachments(type, input);
      if (!read) {
        EXPECT_TRUE(Expected(read.error())) << seed.name << " case " << i;
      }
    }
  }
}

TEST(HostileTest, DamagedZipArchives) {
  // A small archive made by our own zip writer is not at hand; libzip's input checks are what is
  // exercised, on a stored archive written out by hand.
  std::string name = "word/document.xml";
  std::string body =
      "<w:document xmlns:w=\"u\"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p>"
      "</w:body></w:document>";
  // The braces build the string from two characters, low byte first, so zero bytes are kept.
  auto le16 = [](uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  auto le32 = [&](uint32_t v) {
    return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
  };
  // Bitwise CRC-32. The term 0u - (crc & 1) is all ones when the low bit is set and zero
  // otherwise, so the polynomial is applied only in the first case.
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  // The compression method is 0 (stored), so both size fields hold the size of the body.
  std::string local = "PK\x03\x04" + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + le32(crc) +
                      le32(static_cast<uint32_t>(body.size())) +
                      le32(static_cast<uint32_t>(body.size())) +
                      le16(static_cast<uint16_t>(name.size())) + le16(0) + name + body;
  // Repeats the values of the local header. The last number before the name is the offset of that
  // header, 0 because it opens the archive.
  std::string central = "PK\x01\x02" + le16(20) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) +
                        le32(crc) + le32(static_cast<uint32_t>(body.size())) +
                        le32(static_cast<uint32_t>(body.size())) +
                        le16(static_cast<uint16_t>(name.size())) + le16(0) + le16(0) + le16(0) +
                        le16(0) + le32(0) + le32(0) + name;
  // One entry, then the size of the central directory and its offset, which is the length of the
  // local part before it.
  std::string end = "PK\x05\x06" + le16(0) + le16(0) + le16(1) + le16(1) +
                    le32(static_cast<uint32_t>(central.size())) +
                    le32(static_cast<uint32_t>(local.size())) + le16(0);
  std::string zip = local + central + end;
  auto type = TypeOf("a.docx").first;
  auto clean = ReadWithAttachments(type, zip);
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_EQ(clean->pages[0], "x");
  Lcg rng{777};
  for (int i = 0; i < 3000; ++i) {
    auto read = ReadWithAttachments(type, Mutate(zip, rng));
    if (!read) {
      EXPECT_TRUE(Expected(read.error())) << "case " << i;
    }
  }
}

TEST(HostileTest, FormatCodesNeverFail) {
  const std::string seeds[] = {"#,##0.00;[Red](#,##0.00);\"zero\";@", "[<100]0.0%;[>=1000]0.00E+00",
                               "yyyy-mm-dd hh:mm:ss.000 AM/PM",
                               "# ?"
                               "?/??",
                               "[h]:mm:ss;\\-@"};
  Lcg rng{99};
  const double values[] = {0, -1.5, 1e308, -1e-308, 45000.5, 2958466, 123456789.123};
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 400; ++i) {
      std::string code = Mutate(seed, rng);
      // The third argument follows the parity of i, so each seed is tried with both settings. An
      // empty code still allows 1024 bytes, room for the 309 digits of 1e308.
      for (double v : values) {
        // Whatever the code, the text stays in proportion to it.
        EXPECT_LE(FormatNumber(v, code, i % 2 == 0).size(), 1024 + 8 * code.size()) << code;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::ingest
