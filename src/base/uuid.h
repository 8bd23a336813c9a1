// UUIDs (RFC 4122): random ones (version 4), name-based ones (version 5, SHA-1), and the
// 36-character text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case when written,
// either case when read).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// The text is not a UUID.
inline constexpr ErrorKind kInvalidUuid{"invalid UUID"};

class Uuid {
 public:
  // The nil UUID.
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random UUID from the system's secure random source (aborts if that source fails, which
  // leaves nothing sound to do).
  static Uuid NewRandom();
  // The name-based UUID of `name` in `space`.
  static Uuid NewSha1(const Uuid& space, std::string_view name);
  // Reads the 36-character form; kInvalidUuid errors read "invalid UUID length: 35" or
  // "invalid UUID format".
  static Result<Uuid> Parse(std::string_view text);

  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return bytes_ == std::array<uint8_t, 16>{}; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// The name spaces of RFC 4122, appendix C.
extern const Uuid kNamespaceDns;
extern const Uuid kNamespaceUrl;
extern const Uuid kNamespaceOid;
extern const Uuid kNamespaceX500;

}  // namespace ostrel::base
