// The few primitives the engine needs, over OpenSSL 3: digests, secure random bytes, HKDF with
// SHA-256 and AES-256-GCM. Byte strings are std::string (binary safe); hex is lower case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// An AES-GCM text that fails authentication (wrong key, nonce, data or tag).
inline constexpr ErrorKind kDecryptFailed{"message authentication failed"};

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::array<uint8_t, 20> Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);

// SHA-256 over data given in pieces (such as a file read in blocks).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  // The digest of everything given; the hasher then starts over.
  std::array<uint8_t, 32> Finish();

 private:
  struct Impl;
  Impl* impl_;
};

std::string HexEncode(std::string_view bytes);
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Either case; an error for an odd length or a byte that is not a hex digit.
Result<std::string> HexDecode(std::string_view hex);

// n bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t n);

// HKDF (RFC 5869) with SHA-256: `length` bytes (at most 8160) from the secret, salt and info.
Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length);

inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// AES-256-GCM: the ciphertext followed by the 16-byte tag. The key must be 32 bytes, the nonce
// 12; never use one nonce twice with one key.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});
// The plaintext of a sealed text (ciphertext and tag); kDecryptFailed when it does not
// authenticate.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});

}  // namespace ostrel::base
