// Sealed objects: derived data of a file kept in the organization's cloud object store,
// addressed by organization, pipeline and content hash, and encrypted under a key derived from
// the content hash and the organization, so only a holder of the content can open it. (Anyone
// who holds the content, the cloud included when it has the file, can open its objects: that
// is by design, the hash is the secret.) An object is 1 to 64 parts of at most 6 MiB of the
// gzipped JSON of its record, each part AES-256-GCM sealed with its part ID as associated data.
//
//   ingest::Address at = ingest::CardAddress(org, content_hash);
//   auto parts = ingest::Seal(at, card);      // put from the last part to the first
//   ingest::Card back;
//   ingest::Opened o = ingest::Open(at, getter, &back);
//   if (o.error) ... else if (!o.found) ... else use back
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::ingest {

// Names the object format and its version: mixed into every object ID and the info of the key
// derivation, so every program sharing objects with this one must use the same 23 characters.
inline constexpr std::string_view kFormatLabel = "ostrel ingest object v1";
static_assert(kFormatLabel.size() == 23);

inline constexpr size_t kPartBytes = 6 << 20;            // compressed payload of one part
inline constexpr size_t kMaxParts = 64;                  // parts of one object
inline constexpr size_t kMaxOpened = size_t{256} << 20;  // decompressed payload read by Open

inline constexpr base::ErrorKind kErrNotOpened{"ingest object does not open"};
inline constexpr base::ErrorKind kErrExists{"ingest object exists"};

struct Address {
  std::string organization_id;
  std::string pipeline;
  std::string hash;  // 64 lower-case hex digits: a content hash, or a page's render hash
  // The object ID: 64 lower-case hex digits.
  std::string ID() const;
  bool operator==(const Address&) const = default;
};

struct Part {
  std::string id;  // 64 lower-case hex digits
  std::string data;
  bool operator==(const Part&) const = default;
};

// The ID of part i (from 1) of the object with this ID and set ID (16 bytes); part 0's is the
// object ID itself.
std::string PartID(std::string_view object_id, std::string_view set_id, size_t i);

// Seals the gzipped payload of an object.
base::Result<std::vector<Part>> SealCompressed(const Address& address, std::string_view gz);
// Seals the payload: its bytes gzipped at the default level.
base::Result<std::vector<Part>> SealPayload(const Address& address, std::string_view payload);

// A stored part as the store gives it: its data and whether it was found, or an error.
struct Got {
  std::string data;
  bool found = false;
  std::optional<base::Error> error;
};
using Getter = std::function<Got(std::string_view part_id)>;

// What Open found: the IDs of the parts read (part 0 first), whether the object exists, and
// the failure (the getter's own, or kErrNotOpened for an object that is incomplete, foreign,
// tampered with or unreadable).
struct Opened {
  std::vector<std::string> part_ids;
  bool found = false;
  std::optional<base::Error> error;
};

// Opens an object into its decompressed payload (at most kMaxOpened bytes).
Opened OpenPayload(const Address& address, const Getter& get, std::string* payload);

// The value's record as JSON (one value and a newline, <, > and & escaped), sealed.
template <typename T>
base::Result<std::vector<Part>> Seal(const Address& address, const T& value) {
  auto text = json::Marshal(value);
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
  return SealPayload(address, *text);
}

// Opens the object into value (unknown keys ignored).
template <typename T>
Opened Open(const Address& address, const Getter& get, T* value) {
  std::string payload;
  Opened o = OpenPayload(address, get, &payload);
  if (o.error || !o.found) return o;
  if (!json::Decode(payload, value, {.allow_unknown_fields = true})) {
    o.error = base::Error(kErrNotOpened);
  }
  return o;
}

}  // namespace ostrel::ingest
