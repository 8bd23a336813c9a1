/*
 * Turns a payload into encrypted parts and back. Sealing gzips the payload, slices the stream at
 * kPartBytes and encrypts each slice behind a 16-byte set ID and a one-byte part count; a part's
 * data is the nonce followed by the sealed bytes. Opening starts from the address alone: it gives
 * the key and the ID of part 0, whose plaintext gives the count and the set ID, from which the
 * remaining IDs follow. Inflating waits until all the parts have decrypted.
 */
#include "ingest/sealed.h"

#include <zlib.h>

#include "base/crypto.h"
#include "base/quote.h"

namespace ostrel::ingest {
namespace {

constexpr size_t kSetIDBytes = 16;

// The AES key of an address.
base::Result<std::string> Key(const Address& address) {
  auto raw = base::HexDecode(address.hash);
  if (!raw || raw->size() != 32) {
    return base::Fail("hash is not a hex SHA-256: " + base::Quote(address.hash));
  }
  // The decoded hash is the key material, the organization the salt and the label the info, so two
  // organizations with the same file get different keys.
  return base::HkdfSha256(*raw, address.organization_id, kFormatLabel, base::kAesGcmKeySize);
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 selects the gzip wrapper instead of zlib's; Gunzip
  // passes the same sum.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Inputs above 4 GiB do not occur: a record is sealed in at most 384 MiB of parts.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The gunzipped pieces, at most `limit` bytes; false when they do not decompress or hold more.
bool Gunzip(const std::vector<std::string>& pieces, size_t limit, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  out->clear();
  int rc = Z_OK;
  char buf[1 << 16];
  // The pieces are slices of one gzip stream, not streams of their own, so z and rc carry over
  // from one to the next.
  for (const std::string& piece : pieces) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // Until this piece is used up and inflate has nothing more to give for it.
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) break;  // needs the next piece
      if (rc != Z_OK && rc != Z_STREAM_END) {
        inflateEnd(&z);
        return false;
      }
      size_t n = sizeof buf - z.avail_out;
      // Tested before the append, so out never grows past the limit.
      if (out->size() + n > limit) {
        inflateEnd(&z);
        return false;
      }
      out->append(buf, n);
      // A full buffer may hide more pending output even with the input used up, so only a partly
      // filled one ends the piece.
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    // Running out of input is no failure between pieces; after the last one it leaves Z_OK, and
    // the cut-off stream is refused below.
    rc = rc == Z_BUF_ERROR ? Z_OK : rc;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

struct PartPlain {
  std::string set_id;
  size_t count = 0;
  std::string piece;
};

// The plaintext of a part; nullopt when it does not open or is too short.
std::optional<PartPlain> OpenPart(std::string_view key, std::string_view id,
                                  std::string_view data) {
  if (data.size() < base::kAesGcmNonceSize) return std::nullopt;
  auto plain = base::AesGcmOpen(key, data.substr(0, base::kAesGcmNonceSize),
                                data.substr(base::kAesGcmNonceSize), id);
  // The count byte sits at index 16, so 17 bytes are the least accepted; the piece may then be
  // empty.
  if (!plain || plain->size() <= kSetIDBytes) return std::nullopt;
  PartPlain p;
  p.set_id = plain->substr(0, kSetIDBytes);
  p.count = static_cast<unsigned char>((*plain)[kSetIDBytes]);
  p.piece = plain->substr(kSetIDBytes + 1);
  return p;
}

}  // namespace

std::string Address::ID() const {
  std::string in(kFormatLabel);
  in.push_back('\0');
  in += organization_id;
  in.push_back('\0');
  in += pipeline;
  in.push_back('\0');
  in += hash;
  return base::Sha256Hex(in);
}

std::string PartID(std::string_view object_id, std::string_view set_id, size_t i) {
  std::string in(object_id);
  // The zero bytes keep neighbouring fields apart, and the set ID gives later parts of two
  // sealings different IDs.
  in.push_back('\0');
  in += base::HexEncode(set_id);
  in.push_back('\0');
  in += std::to_string(i);
  return base::Sha256Hex(in);
}

base::Result<std::vector<Part>> SealCompressed(const Address& address, std::string_view gz) {
  auto key = Key(address);
  if (!key) return base::Fail(key.error());
  // Rounds up: kPartBytes + 1 bytes need 2 parts, and empty input still gets 1.
  size_t count = std::max<size_t>(1, (gz.size() + kPartBytes - 1) / kPartBytes);
  if (count > kMaxParts) {
    return base::Fail("the object needs " + std::to_string(count) + " parts, more than " +
                      std::to_string(kMaxParts));
  }
  auto set_id = base::RandomBytes(kSetIDBytes);
  if (!set_id) return base::Fail(set_id.error());
  std::string object_id = address.ID();
  std::vector<Part> parts;
  parts.reserve(count);
  std::string plain;
  for (size_t i = 0; i < count; ++i) {
    Part part{.id = i == 0 ? object_id : PartID(object_id, *set_id, i)};
    plain.assign(*set_id);
    plain.push_back(static_cast<char>(count));
    plain.append(gz.substr(i * kPartBytes, kPartBytes));
    // All parts of an object, and its later resealings, share one key, and AES-GCM must not repeat
    // a nonce under a key.
    auto nonce = base::RandomBytes(base::kAesGcmNonceSize);
    if (!nonce) return base::Fail(nonce.error());
    auto sealed = base::AesGcmSeal(*key, *nonce, plain, part.id);
    if (!sealed) return base::Fail(sealed.error());
    part.data.reserve(nonce->size() + sealed->size());
    part.data = std::move(*nonce);
    part.data += *sealed;
    parts.push_back(std::move(part));
  }
  return parts;
}

base::Result<std::vector<Part>> SealPayload(const Address& address, std::string_view payload) {
  // Checks the hash before spending time on compression.
  if (auto key = Key(address); !key) return base::Fail(key.error());
  return SealCompressed(address, Gzip(payload));
}

Opened OpenPayload(const Address& address, const Getter& get, std::string* payload) {
  Opened o;
  auto key = Key(address);
  if (!key) {
    o.error = key.error();
    return o;
  }
  std::string object_id = address.ID();
  Got first = get(object_id);
  // Copied before the error check, so the getter's flag reaches the caller even on failure.
  o.found = first.found;
  if (first.error) {
    o.error = first.error;
    return o;
  }
  if (!first.found) return o;
  auto head = OpenPart(*key, object_id, first.data);
  // The count byte could say up to 255; this holds the getter to 64 calls per object.
  if (!head || head->count == 0 || head->count > kMaxParts) {
    o.error = base::Error(kErrNotOpened);
    return o;
  }
  o.part_ids.push_back(object_id);
  std::vector<std::string> pieces;
  pieces.push_back(std::move(head->piece));
  for (size_t i = 1; i < head->count; ++i) {
    std::string id = PartID(object_id, head->set_id, i);
    Got got = get(id);
    if (got.error) {
      o.error = got.error;
      return o;
    }
    auto part = got.found ? OpenPart(*key, id, got.data) : std::nullopt;
    if (!part || part->set_id != head->set_id) {
      o.error = base::Error(kErrNotOpened);
      return o;
    }
    o.part_ids.push_back(std::move(id));
    pieces.push_back(std::move(part->piece));
  }
  // On failure the payload may hold a partly inflated text, so callers must look at the error
  // first.
  if (!Gunzip(pieces, kMaxOpened, payload)) o.error = base::Error(kErrNotOpened);
  return o;
}

}  // namespace ostrel::ingest
