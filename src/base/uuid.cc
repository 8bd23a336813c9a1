/*
 * Makes 16-byte UUIDs from random bytes, a SHA-1 digest or text, and writes them as text. Parse
 * and String share one table of byte positions, so they agree on the layout, and both generators
 * set the version and variant bits after filling the bytes.
 */
#include "base/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Where the 16 bytes sit in the text form.
constexpr int kByteAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dereferences the result unchecked, so it is only for literals known to parse.
Uuid MustParse(std::string_view s) { return *Uuid::Parse(s); }

}  // namespace

// These are set at run time during start-up, so initializers of globals in other files cannot
// count on them.
const Uuid kNamespaceDns = MustParse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const Uuid kNamespaceUrl = MustParse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
const Uuid kNamespaceOid = MustParse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
const Uuid kNamespaceX500 = MustParse("6ba7b814-9dad-11d1-80b4-00c04fd430c8");

Uuid Uuid::NewRandom() {
  std::array<uint8_t, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("fatal: the secure random source failed\n", stderr);
    std::abort();
  }
  // Keeps the low four bits and puts the version in the high four: 0xAB becomes 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  // The top two bits become 10, the RFC 4122 variant: 0xFF becomes 0xBF.
  b[8] = (b[8] & 0x3F) | 0x80;
  return Uuid(b);
}

Uuid Uuid::NewSha1(const Uuid& space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(space.bytes_.data()), space.bytes_.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha1(), nullptr);
  std::array<uint8_t, 16> b;
  // SHA-1 gives 20 bytes; the last four are dropped.
  for (size_t i = 0; i < b.size(); ++i) b[i] = digest[i];
  b[6] = (b[6] & 0x0F) | 0x50;
  b[8] = (b[8] & 0x3F) | 0x80;
  return Uuid(b);
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  // Must come first: the code below reads fixed positions up to 35.
  if (text.size() != 36) {
    return Fail(kInvalidUuid, "invalid UUID length: " + std::to_string(text.size()));
  }
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return Fail(kInvalidUuid, "invalid UUID format");
  }
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(text[kByteAt[i]]);
    int lo = HexValue(text[kByteAt[i] + 1]);
    if (hi < 0 || lo < 0) return Fail(kInvalidUuid, "invalid UUID format");
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  std::string s(36, '-');
  for (int i = 0; i < 16; ++i) {
    s[kByteAt[i]] = kHex[bytes_[i] >> 4];
    s[kByteAt[i] + 1] = kHex[bytes_[i] & 0xF];
  }
  return s;
}

}  // namespace ostrel::base
