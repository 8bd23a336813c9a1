/*
 * Checks the crypto functions against fixed expected outputs, then checks their round trips and
 * refusals. Fixed outputs matter because a round trip alone would still pass if sealing and
 * opening changed in the same way. The cases share no state.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

// Dereferences the result unchecked, so pass it valid hex.
std::string Hex(std::string_view hex) { return *HexDecode(hex); }

TEST(CryptoTest, Digests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(HexEncode(h.Finish()), Sha256Hex("abc"));
  // An empty Update adds nothing, so the digest matches that of empty input unless bytes of "abc"
  // were left over.
  h.Update("");
  EXPECT_EQ(HexEncode(h.Finish()), Sha256Hex(""));  // starts over after Finish
}

TEST(CryptoTest, Hex) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*HexDecode("00FFa0"), std::string("\x00\xff\xa0", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(CryptoTest, RandomBytes) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

TEST(CryptoTest, HkdfRfc5869Vector) {
  auto okm = HkdfSha256(std::string(22, '\x0b'), Hex("000102030405060708090a0b0c"),
                        Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(HexEncode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto no_salt = HkdfSha256("secret", "", "", 32);
  ASSERT_TRUE(no_salt);
  EXPECT_EQ(HexEncode(*no_salt),
            "2f34e5ff91ec85d53ca9b543683174d0cf550b60d5f52b24c97b386cfcf6cbbf");
  // One byte more than the limit of 255 * 32 = 8160.
  EXPECT_FALSE(HkdfSha256("s", "", "", 8161));
}

TEST(CryptoTest, AesGcmKnownVectorsAndRoundTrip) {
  std::string zero_key(32, '\0'), zero_nonce(12, '\0');
  // With no plaintext the output is the tag alone: 16 bytes, 32 hex digits.
  EXPECT_EQ(HexEncode(*AesGcmSeal(zero_key, zero_nonce, "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(HexEncode(*AesGcmSeal(zero_key, zero_nonce, std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  std::string key, nonce;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  for (int i = 0; i < 12; ++i) nonce.push_back(static_cast<char>(i));
  // 19 bytes of text and a 16-byte tag make 35 bytes, so 70 hex digits below.
  auto sealed = AesGcmSeal(key, nonce, "hello, sealed world", "aad");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(*sealed),
            "2f67ba77aac9e268e820fbeed5c90f02f1bae3e879c06db0b5b5cc9d00d6547de19018");
  EXPECT_EQ(*AesGcmOpen(key, nonce, *sealed, "aad"), "hello, sealed world");

  // Any change fails authentication.
  std::string flipped = *sealed;
  flipped[0] ^= 1;
  std::string other_key = key;
  other_key[31] ^= 1;
  // In order: changed ciphertext, changed extra data, a key with one bit flipped, and a text of 5
  // bytes that cannot hold a tag. They must all give the same kind, so callers need one test.
  const std::array<Result<std::string>, 4> failures = {
      AesGcmOpen(key, nonce, flipped, "aad"), AesGcmOpen(key, nonce, *sealed, "AAD"),
      AesGcmOpen(other_key, nonce, *sealed, "aad"), AesGcmOpen(key, nonce, "short", "aad")};
  for (const auto& f : failures) {
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().Is(kDecryptFailed));
  }
  EXPECT_FALSE(AesGcmSeal("short key", nonce, "x"));
  EXPECT_FALSE(AesGcmSeal(key, "short", "x"));
}

}  // namespace
}  // namespace ostrel::base
