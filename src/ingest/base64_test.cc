/*
 * Checks both decoders against OpenSSL's encoder, so the expected bytes come from an independent
 * implementation. Seeded random bytes are encoded and decoded whole, then again with line ends and
 * blanks scattered through the text. The other tests break one character at a time and walk
 * through the padding forms. DecodeBase64 and DecodeBase64Blanks get the same inputs and differ
 * only where a blank or tab occurs.
 */
#include "ingest/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>

namespace ostrel::ingest {
namespace {

// OpenSSL's encoding of the bytes, without line ends.
std::string Encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 8 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(Base64Test, DecodesWhatOpensslEncodes) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 47, 48, 49, 1000, 4099}) {
    // The size doubles as the seed, so a failing size gives the same bytes on the next run.
    std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
    std::string text = Encode(bytes);
    EXPECT_EQ(DecodeBase64(text), bytes) << n;
    EXPECT_EQ(DecodeBase64Blanks(text), bytes) << n;
    // Line ends anywhere, as mail programs break lines, and blanks for the body's decoding.
    std::string lines, blanks;
    for (size_t i = 0; i < text.size(); ++i) {
      lines += text[i];
      blanks += text[i];
      if (i % 7 == 3) lines += "\r\n";
      // Index 1 adds a blank and a tab, index 6 a line feed, and so on in turn.
      if (i % 5 == 1) blanks += i % 2 ? " \t" : "\n";
    }
    EXPECT_EQ(DecodeBase64(lines), bytes) << n;
    EXPECT_EQ(DecodeBase64Blanks(blanks), bytes) << n;
    // Only the empty text has no blank here, since any other is at least four characters long and
    // gets one after index 1.
    if (blanks.find_first_of(" \t") != std::string::npos) {
      EXPECT_FALSE(DecodeBase64(blanks)) << n;
    }
  }
}

TEST(Base64Test, RefusesABadByteWherever) {
  // 300 bytes divide by three, so the text is 400 characters with no pad, and each position tried
  // holds a data character.
  std::string text = Encode(RandomBytes(300, 7));
  for (size_t i = 0; i < text.size(); ++i) {
    for (char bad : {'*', '-', '\0', '=', ' '}) {
      std::string broken = text;
      broken[i] = bad;
      // A pad in place of the last character still ends a whole text.
      if (bad == '=' && i + 1 == text.size()) continue;
      EXPECT_FALSE(DecodeBase64(broken)) << i << " " << int{bad};
      // A passed-over blank leaves the quads one character short.
      EXPECT_FALSE(DecodeBase64Blanks(broken)) << i << " " << int{bad};
    }
  }
}

TEST(Base64Test, Padding) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"aGk=", "hi"},
      {"aA==", "h"},
      {"aA==\r\n\r\n", "h"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"aGk", std::nullopt},
      {"aGk=aGk=", std::nullopt},  // data after the padded end
      {"aGk=\r\nx", std::nullopt},
      {"a===", std::nullopt},
      {"====", std::nullopt},
      {"aG=k", std::nullopt},
      {"=aGk", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.want) << c.text;
    EXPECT_EQ(DecodeBase64Blanks(c.text), c.want) << c.text;
  }
  EXPECT_EQ(DecodeBase64Blanks("aGk= \t"), "hi");
  EXPECT_FALSE(DecodeBase64("aGk= "));
}

}  // namespace
}  // namespace ostrel::ingest
