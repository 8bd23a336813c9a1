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
  return base::HkdfSha256(*raw, address.organization_id, kFormatLabel, base::kAesGcmKeySize);
}

// gzip at the default level, written out in pieces of kPartBytes as it is made.
class Deflater {
 public:
  Deflater() {
    deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Feed(std::string_view data) { Run(data, Z_NO_FLUSH); }
  std::vector<std::string> Finish() && {
    Run({}, Z_FINISH);
    if (!pieces_.back().empty() || pieces_.size() == 1) return std::move(pieces_);
    pieces_.pop_back();
    return std::move(pieces_);
  }

 private:
  void Run(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      std::string& piece = pieces_.back();
      if (piece.size() == kPartBytes) {
        pieces_.emplace_back();
        pieces_.back().reserve(kPartBytes);
        continue;
      }
      size_t used = piece.size();
      piece.resize(kPartBytes);
      z_.next_out = reinterpret_cast<Bytef*>(piece.data() + used);
      z_.avail_out = static_cast<uInt>(kPartBytes - used);
      int rc = deflate(&z_, flush);
      piece.resize(kPartBytes - z_.avail_out);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) return;
    }
  }

  z_stream z_{};
  std::vector<std::string> pieces_ = std::vector<std::string>(1);
};

// gunzip of pieces given one after another, into at most `limit` bytes.
class Inflater {
 public:
  Inflater(std::string* out, size_t limit) : out_(out), limit_(limit) {
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
    // Room for the whole limit at once: untouched pages take no memory, and the text never
    // moves while it grows, so the memory used is the text and no more.
    out_->clear();
    out_->reserve(limit);
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // False once the data does not decompress or holds more than the limit.
  bool Feed(std::string_view piece) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    char buf[1 << 16];
    while (ok_ && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) break;  // needs the next piece
      if (rc != Z_OK && rc != Z_STREAM_END) ok_ = false;
      size_t n = sizeof buf - z_.avail_out;
      if (out_->size() + n > limit_) ok_ = false;
      if (!ok_) break;
      out_->append(buf, n);
      ended_ = rc == Z_STREAM_END;
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return ok_;
  }
  // Whether the whole stream came, within the limit.
  bool Finish() const { return ok_ && ended_; }

 private:
  z_stream z_{};
  std::string* out_;
  size_t limit_;
  bool ok_ = false, ended_ = false;
};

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
  if (!plain || plain->size() <= kSetIDBytes) return std::nullopt;
  PartPlain p;
  p.set_id = plain->substr(0, kSetIDBytes);
  p.count = static_cast<unsigned char>((*plain)[kSetIDBytes]);
  p.piece = plain->substr(kSetIDBytes + 1);
  return p;
}

// Seals the compressed pieces, each freed once its part is made.
base::Result<std::vector<Part>> SealPieces(const Address& address,
                                           std::vector<std::string> pieces) {
  auto key = Key(address);
  if (!key) return base::Fail(key.error());
  size_t count = pieces.size();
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
    plain.append(pieces[i]);
    std::string().swap(pieces[i]);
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
  in.push_back('\0');
  in += base::HexEncode(set_id);
  in.push_back('\0');
  in += std::to_string(i);
  return base::Sha256Hex(in);
}

base::Result<std::vector<Part>> SealCompressed(const Address& address, std::string_view gz) {
  if (auto key = Key(address); !key) return base::Fail(key.error());
  size_t count = std::max<size_t>(1, (gz.size() + kPartBytes - 1) / kPartBytes);
  if (count > kMaxParts) {
    return base::Fail("the object needs " + std::to_string(count) + " parts, more than " +
                      std::to_string(kMaxParts));
  }
  std::vector<std::string> pieces;
  for (size_t i = 0; i < count; ++i) pieces.emplace_back(gz.substr(i * kPartBytes, kPartBytes));
  return SealPieces(address, std::move(pieces));
}

base::Result<std::vector<Part>> SealStream(
    const Address& address, const std::function<base::Status(const PayloadSink&)>& write) {
  if (auto key = Key(address); !key) return base::Fail(key.error());
  Deflater gz;
  if (auto s = write([&](std::string_view piece) { gz.Feed(piece); }); !s) {
    return base::Fail(s.error());
  }
  return SealPieces(address, std::move(gz).Finish());
}

base::Result<std::vector<Part>> SealPayload(const Address& address,
                                            std::span<const std::string_view> payload) {
  return SealStream(address, [&](const PayloadSink& sink) -> base::Status {
    for (std::string_view piece : payload) sink(piece);
    return {};
  });
}

base::Result<std::vector<Part>> SealPayload(const Address& address, std::string_view payload) {
  std::string_view pieces[] = {payload};
  return SealPayload(address, pieces);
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
  o.found = first.found;
  if (first.error) {
    o.error = first.error;
    return o;
  }
  if (!first.found) return o;
  auto head = OpenPart(*key, object_id, first.data);
  if (!head || head->count == 0 || head->count > kMaxParts) {
    o.error = base::Error(kErrNotOpened);
    return o;
  }
  o.part_ids.push_back(object_id);
  // Each piece is decompressed as it comes; the result counts only once every part opened.
  Inflater gunzip(payload, kMaxOpened);
  bool ok = gunzip.Feed(head->piece);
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
    ok = ok && gunzip.Feed(part->piece);
  }
  if (!ok || !gunzip.Finish()) {
    std::string().swap(*payload);
    o.error = base::Error(kErrNotOpened);
  }
  return o;
}

}  // namespace ostrel::ingest
