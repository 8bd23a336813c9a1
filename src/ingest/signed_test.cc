/*
 * Checks Unsign against two kinds of input: envelopes that the openssl command line signs,
 * compared with what openssl itself takes out of them, and envelopes put together byte by byte to
 * hold broken or deeply nested elements. The fixture's tests share one directory, where the key,
 * certificate and content file are made once before the first of them. The BER tests need neither
 * openssl nor the directory.
 */
#include "ingest/signed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ingest/limits.h"

namespace ostrel::ingest {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Envelopes made by openssl cms, and what openssl cms -verify -noverify takes out of them.
class SignedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "/signed-peer");
    std::filesystem::create_directories(*dir_);
    Run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=signer -days 2 -keyout key.pem "
        "-out cert.pem");
    std::string content;
    for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + " \x01\xff\n";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before openssl reads it.
    std::ofstream(*dir_ + "/content.bin", std::ios::binary) << content;
  }
  static void TearDownTestSuite() { delete dir_; }

  static void Run(const std::string& cmd) {
    std::string full = "cd '" + *dir_ + "' && " + cmd + " >/dev/null 2>&1";
    // A fatal failure here returns from Run alone; Sign and Verified go on after it with whatever
    // files are there.
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  // Signs `in` into `out` with the extra options.
  static void Sign(const std::string& in, const std::string& out, const std::string& options) {
    // -binary stops openssl from turning line ends into CRLF. Without -nodetach in the options the
    // content is left out of the envelope, which Refusals relies on.
    Run("openssl cms -sign -binary -signer cert.pem -inkey key.pem -in " + in + " -out " + out +
        " " + options);
  }
  // What openssl takes out of an envelope.
  static std::string Verified(const std::string& file, const std::string& form) {
    // Each call overwrites verified.bin, so it is read back at once. -noverify skips the check of
    // the signer's certificate, not that of the signature.
    Run("openssl cms -verify -noverify -binary -inform " + form + " -in " + file +
        " -out verified.bin");
    return ReadFile(*dir_ + "/verified.bin");
  }
  static std::string File(const std::string& name) { return ReadFile(*dir_ + "/" + name); }

  static std::string* dir_;
};
std::string* SignedTest::dir_ = nullptr;

TEST_F(SignedTest, OneEnvelopeInEachForm) {
  struct Case {
    const char* name;
    const char* options;
    const char* form;
  } cases[] = {
      {"der.p7m", "-nodetach -outform DER", "DER"},
      {"pem.p7m", "-nodetach -outform PEM", "PEM"},
      {"stream.p7m", "-nodetach -stream -outform DER", "DER"},  // indefinite lengths, chunks
      {"stream.pem", "-nodetach -stream -outform PEM", "PEM"},
  };
  for (const Case& c : cases) {
    Sign("content.bin", c.name, c.options);
    std::string want = Verified(c.name, c.form);
    ASSERT_EQ(want, File("content.bin"));
    auto got = Unsign(File(c.name));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << c.name;
  }
  // Base64 without its armour lines reads the same.
  std::string pem = File("pem.p7m");
  std::string bare;
  for (size_t start = 0; start < pem.size();) {
    size_t end = pem.find('\n', start);
    std::string line = pem.substr(start, end - start);
    if (!line.starts_with("-----")) bare += line + "\n";
    start = end == std::string::npos ? pem.size() : end + 1;
  }
  auto got = Unsign(bare);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, File("content.bin"));
}

TEST_F(SignedTest, NestedEnvelopesUpToFour) {
  std::string previous = "content.bin";
  for (int level = 1; level <= 5; ++level) {
    std::string name = "nested" + std::to_string(level) + ".p7m";
    // Odd levels are DER and even ones PEM, so unwrapping has to recognise the form anew at each
    // layer.
    Sign(previous, name, level % 2 ? "-nodetach -outform DER" : "-nodetach -outform PEM");
    previous = name;
  }
  for (int level = 1; level <= 5; ++level) {
    auto got = Unsign(File("nested" + std::to_string(level) + ".p7m"));
    ASSERT_TRUE(got) << level;
    if (level <= 4) {
      EXPECT_EQ(*got, File("content.bin")) << level;
    } else {
      // Five envelopes: the content of the fourth, itself still the first envelope.
      EXPECT_EQ(*got, File("nested1.p7m"));
    }
  }
}

TEST_F(SignedTest, Refusals) {
  Sign("content.bin", "detached.p7s", "-outform DER");
  // der.p7m is the envelope that OneEnvelopeInEachForm leaves in the shared directory; cut to 200
  // bytes, its outer length runs past the end.
  struct Case {
    std::string data;
    const char* reason;
  } cases[] = {
      {File("detached.p7s"), "the signature holds no file"},
      {"%PDF-1.7\n...", "not a signed file"},
      {"", "not a signed file"},
      {File("der.p7m").substr(0, 200), "not a signed file"},
  };
  for (const Case& c : cases) {
    auto got = Unsign(c.data);
    ASSERT_FALSE(got) << c.reason;
    EXPECT_TRUE(got.error().Is(kErrUnreadable));
    EXPECT_EQ(got.error().Message(), std::string("the file cannot be read: ") + c.reason);
  }
}

// Encodes one element: tag, length, content. Below 128 bytes the length is a single byte; from
// there on it is 0x82 and two bytes, the high one first, so 200 becomes 82 00 C8. Content has to
// stay under 65536 bytes.
std::string Der(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + content;
}

// A ContentInfo around `content` (the element inside the encapsulated [0]).
std::string Envelope(const std::string& content) {
  std::string oid = Der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02");
  std::string encap =
      Der(0x30, Der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01") + Der(0xA0, content));
  // Both sets are empty, without digest algorithm or signer, so the envelopes differ in their
  // content element alone.
  std::string sd = Der(0x30, Der(0x02, "\x01") + Der(0x31, "") + encap + Der(0x31, ""));
  return Der(0x30, oid + Der(0xA0, sd));
}

TEST(BerTest, HostileElements) {
  // Data with zero bytes is given an explicit size, since a plain literal would end at the first
  // zero. An element that can be delimited but has the wrong type gives "malformed BER"; one whose
  // tag or length cannot be read gives "not a signed file". The length 84 7f ff ff ff claims
  // 2147483647 bytes.
  struct Case {
    const char* name;
    std::string data;
    const char* reason;  // nullptr: opens
  } cases[] = {
      {"plain", Envelope(Der(0x04, "hello")), nullptr},
      {"chunks", Envelope(Der(0x24, Der(0x04, "he") + Der(0x04, "llo"))), nullptr},
      {"wrong type", Envelope(Der(0x0C, "hello")), "malformed BER"},
      {"chunk of another type", Envelope(Der(0x24, Der(0x0C, "x"))), "malformed BER"},
      {"length past the end", Envelope(std::string("\x04\x84\x7f\xff\xff\xff", 6)),
       "not a signed file"},
      {"five length bytes", Envelope(std::string("\x04\x85\x00\x00\x00\x00\x01", 7)),
       "not a signed file"},
      {"primitive indefinite", Envelope(std::string("\x04\x80hello\x00\x00", 9)),
       "not a signed file"},
      {"truncated tag", std::string("\x1f\x81", 2), "not a signed file"},
      {"huge tag", std::string("\x3f\xff\xff\xff\xff\x7f\x00", 7), "not a signed file"},
  };
  for (const Case& c : cases) {
    auto got = Unsign(c.data);
    if (c.reason == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, "hello");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), std::string("the file cannot be read: ") + c.reason)
          << c.name;
    }
  }
}

TEST(BerTest, IndefiniteNestingIsBounded) {
  // Opens `depth` sequences of indefinite length around a three-byte octet string, then closes
  // each with an end-of-contents pair. Those zeros need the explicit size: as a plain literal they
  // would append nothing.
  auto nested = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "\x30\x80";
    s += std::string("\x04\x01x", 3);
    for (size_t i = 0; i < depth; ++i) s += std::string("\x00\x00", 2);
    return s;
  };
  // 32 levels still open and 33 do not. The 100000-level input could exhaust the stack of a reader
  // that recursed without a bound.
  EXPECT_TRUE(ReadElement(nested(32), 0));
  EXPECT_FALSE(ReadElement(nested(33), 0));
  EXPECT_FALSE(ReadElement(nested(100000), 0));
  // Constructed octet strings nested too deeply.
  std::string octets = Der(0x04, "x");
  // Each wrap adds two bytes, 83 in the end, so the lengths are right and depth alone is refused.
  for (int i = 0; i < 40; ++i) octets = Der(0x24, octets);
  auto got = Unsign(Envelope(octets));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the file cannot be read: malformed BER");
}

}  // namespace
}  // namespace ostrel::ingest
