/*
 * Wraps OpenSSL's digest, random, HKDF and AES-256-GCM calls behind functions that take byte views
 * and return values. The one-shot digests keep no state, while Sha256Hasher holds one OpenSSL
 * context from construction to destruction, so threads must not use the same hasher at once. Hex
 * decoding, random bytes, HKDF and AES-GCM report failure through Result. Sealing and opening
 * share one key and nonce check and one layout, the ciphertext and then the tag, so a change to
 * the layout must be made in both.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace ostrel::base {

namespace {

// Lets unique_ptr free the cipher context on the early error returns of AesGcmSeal and AesGcmOpen
// too.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Must run before the init calls: they get bare pointers without lengths, and OpenSSL would read
// 32 key bytes and 12 nonce bytes whatever the views hold.
Status CheckKeyNonce(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesGcmKeySize) return Fail("AES-256-GCM needs a key of 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return Fail("AES-256-GCM needs a nonce of 12 bytes");
  return {};
}

}  // namespace

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out;
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::array<uint8_t, 20> Sha1(std::string_view data) {
  std::array<uint8_t, 20> out;
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
  return out;
}

std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }

// Defined here so that the header needs no OpenSSL types; the hasher's destructor must therefore
// stay in this file, where Impl is complete.
struct Sha256Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : impl_(new Impl) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { delete impl_; }

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::array<uint8_t, 32> Sha256Hasher::Finish() {
  std::array<uint8_t, 32> out;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), nullptr);
  // A finished context takes no more data until it is initialised again; this lets the next Update
  // begin a new digest.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would index before kHex without
    // this cast. For 0x1F the two lookups are kHex[1] and kHex[15], giving "1f".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("hex text of odd length");
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Zero is a valid digit value, so a bad character needs a negative one.
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = value(hex[2 * i]), lo = value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("not a hex digit in hex text");
    // The shift binds tighter than the OR: "a0" gives 10 << 4 | 0, which is 160.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("the secure random source failed");
  }
  return out;
}

Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length) {
  // HKDF numbers its 32-byte output blocks with one byte starting at 1, hence 255 * 32 = 8160.
  if (length > 255 * 32) return Fail("HKDF-SHA256 gives at most 8160 bytes");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail("HKDF is not available");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The new context holds its own reference to the algorithm, so ours can go now, before the null
  // check, and no return path leaks it.
  EVP_KDF_free(kdf);
  if (!kctx) return Fail("HKDF is not available");
  char digest[] = "SHA256";
  // Four parameters and the end marker. They point at digest and the caller's bytes without
  // copying, so those must live until the derive call returns.
  OSSL_PARAM params[5];
  int p = 0;
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<char*>(secret.data()), secret.size());
  // An empty salt means a salt of zeros, which is what HKDF does without one.
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                  const_cast<char*>(salt.data()), salt.size());
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[p] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(out.data()), length, params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return Fail("HKDF-SHA256 failed");
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (auto s = CheckKeyNonce(key, nonce); !s) return Fail(s.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("AES-256-GCM: out of memory");
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // The order is fixed: key and nonce, then the extra data, then the text, then the final step,
  // and the tag can be read only after that. A null output pointer marks the extra data as
  // authenticated but not encrypted. The text's update overwrites len, so o + len is the end of
  // the ciphertext.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, o + plaintext.size()) !=
          1) {
    return Fail("AES-256-GCM sealing failed");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (auto s = CheckKeyNonce(key, nonce); !s) return Fail(s.error());
  // Too short to hold a tag, so it is reported like a forged text; this also keeps the subtraction
  // below from wrapping around.
  if (sealed.size() < kAesGcmTagSize) return Fail(kDecryptFailed);
  std::string_view body = sealed.substr(0, sealed.size() - kAesGcmTagSize);
  // A copy, because the control call that sets the tag takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("AES-256-GCM: out of memory");
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1) {
    return Fail("AES-256-GCM opening failed");
  }
  // The tag is compared here, after out has already been filled with decrypted bytes. Returning
  // out without this check would hand unauthenticated plaintext to the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) return Fail(kDecryptFailed);
  return out;
}

}  // namespace ostrel::base
