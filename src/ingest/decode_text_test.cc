/*
 * Compares DecodeText with python3's codecs on about 2,100 byte strings, then pins a few results
 * by hand. The strings go to one python3 process as hex lines and its answers come back in the
 * same order, so both loops over `cases` must visit them alike.
 */
#include "ingest/decode_text.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/crypto.h"
#include "ingest/limits.h"
#include "ingest/python_test.h"

namespace ostrel::ingest {
namespace {

// python3 decodes each hex line: UTF-16 when it starts with a byte-order mark, else UTF-8 when
// valid, else cp1252, each with errors="replace"; a leading U+FEFF goes, and a NUL means binary.
constexpr char kDecodeScript[] = R"py(
import sys
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    if data[:2] in (b'\xff\xfe', b'\xfe\xff'):
        text = data.decode('utf-16', 'replace')
    else:
        try:
            text = data.decode('utf-8')
        except UnicodeDecodeError:
            text = None
        if text is None:
            if data.startswith(b'\xef\xbb\xbf'):
                data = data[3:]
            text = data.decode('cp1252', 'replace')
    if text.startswith('\ufeff'):
        text = text[1:]
    print('BIN' if '\0' in text else text.encode('utf-8').hex())
)py";

TEST(DecodeText, AgreesWithPythonCodecs) {
  std::vector<std::string> cases;
  for (int b = 0; b < 256; ++b) {
    cases.push_back(std::string(1, static_cast<char>(b)));
    cases.push_back(std::string("caf") + static_cast<char>(b));
    // Low byte first, so the unit is 0x2000 + b; the next case holds the same unit with its bytes
    // the other way round.
    cases.push_back(std::string("\xFF\xFE") + static_cast<char>(b) + '\x20');
    cases.push_back(std::string("\xFE\xFF") + '\x20' + static_cast<char>(b));
    cases.push_back(std::string("\xFF\xFE") + static_cast<char>(b));  // odd length
    // For b from D8 to DB the first unit is a high surrogate, which together with the odd byte
    // gives one U+FFFD; for DC to DF it is a low surrogate, and there are two.
    cases.push_back(std::string("\xFE\xFF") + static_cast<char>(b) + '\xD8' + 'a');
    // With b from 80 up the bytes are not valid UTF-8, so the case reaches Windows-1252 with the
    // mark already gone.
    cases.push_back(std::string("\xEF\xBB\xBF") + static_cast<char>(b) + "x");
  }
  std::string all;
  // Starts at 1, since a zero byte would turn the whole case into binary data.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  cases.push_back(all);
  // Surrogates paired, lone and reversed, in both byte orders, and a mark after the mark.
  cases.push_back(std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6));
  // D83D then DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The explicit 6 keeps the zero
  // byte, at which the literal would otherwise end.
  cases.push_back(std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6));
  cases.push_back(std::string("\xFF\xFE\x00\xDE\x3D\xD8", 6));
  cases.push_back(std::string("\xFF\xFE\x3D\xD8", 4));
  // The first mark picks the byte order; the second decodes to U+FEFF and is dropped too, leaving
  // "hi".
  cases.push_back(std::string("\xFF\xFE\xFF\xFEh\x00i\x00", 8));
  cases.push_back(std::string("\xFF\xFE\xEF\xBB", 4));
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string s = i % 2 ? "\xFF\xFE" : "\xFE\xFF";
    // A third of the bytes below are drawn from D8 to DF, so surrogates turn up often; odd lengths
    // occur as well.
    int n = 1 + rng() % 40;
    for (int j = 0; j < n; ++j)
      s.push_back(static_cast<char>(rng() % 3 ? rng() % 256 : 0xD8 + rng() % 8));
    cases.push_back(s);
  }
  std::string input;
  // Hex keeps line ends inside a case from breaking the exchange of one line per case.
  for (const auto& c : cases) input += base::HexEncode(c) + "\n";
  std::istringstream want(testing::RunPython(kDecodeScript, input));
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(want, line));
    auto got = DecodeText(c);
    if (line == "BIN") {
      ASSERT_FALSE(got.has_value()) << base::HexEncode(c);
      EXPECT_TRUE(got.error().Is(kErrUnreadable));
      EXPECT_EQ(got.error().Message(), "the file cannot be read: binary data");
    } else {
      ASSERT_TRUE(got.has_value()) << base::HexEncode(c);
      EXPECT_EQ(base::HexEncode(*got), line) << base::HexEncode(c);
    }
  }
}

TEST(DecodeText, Examples) {
  EXPECT_EQ(DecodeText("caf\xE9").value(), "café");
  // 81 alone is not valid UTF-8, and Windows-1252 leaves it undefined.
  EXPECT_EQ(DecodeText("\x81").value(), "\uFFFD");
  EXPECT_EQ(DecodeText("\xEF\xBB\xBFhello").value(), "hello");
  EXPECT_EQ(DecodeText(std::string("\xFF\xFEh\0i\0", 6)).value(), "hi");
  EXPECT_EQ(DecodeText(std::string("\xFE\xFF\0h\0i", 6)).value(), "hi");
  // UTF-16 without a mark holds zero bytes.
  auto bare = DecodeText(std::string("h\0i\0", 4));
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(bare.error().Is(kErrUnreadable));
  EXPECT_EQ(DecodeText("").value(), "");
}

}  // namespace
}  // namespace ostrel::ingest
