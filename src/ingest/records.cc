/*
 * Builds the addresses under which records are stored and converts Bytes to and from Base64 in
 * JSON. An address joins organization, pipeline name and hash, so changing a pipeline name gives
 * its records new addresses and those sealed under the old name are no longer found through these
 * functions.
 */
#include "ingest/records.h"

#include "ingest/embed.h"
#include "rpc/protocol.h"

namespace ostrel::ingest {
namespace {

Address At(std::string_view org, std::string_view pipeline, std::string_view hash) {
  return {std::string(org), std::string(pipeline), std::string(hash)};
}

// Accepts the empty string and groups of four from the standard alphabet, with at most two "=" at
// the end. In "Z===" two signs count as padding and the third fails the alphabet test.
bool StandardBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void EncodeJson(json::Writer& w, const Bytes& b) { w.String(rpc::Base64Encode(b.data, true)); }

base::Status DecodeJson(json::Decoder& d, Bytes* out) {
  // Null gives empty bytes, replacing whatever out held. Peek leaves the null unread, so it must
  // still be decoded.
  if (d.reader().Peek() == json::Reader::Kind::kNull) {
    out->data.clear();
    return d.Decode(&out->data);  // reads the null
  }
  std::string text;
  if (auto s = d.Decode(&text); !s) return s;
  // The strict check comes first, so what is accepted does not depend on how lenient the decoder
  // is.
  auto raw = StandardBase64(text) ? rpc::Base64Decode(text) : std::nullopt;
  if (!raw) return base::Fail("illegal base64 data");
  out->data = std::move(*raw);
  return {};
}

Address PageAddress(std::string_view org, std::string_view render_hash) {
  return At(org, kPageRecordPipeline, render_hash);
}
Address DocumentAddress(std::string_view org, std::string_view content_hash) {
  return At(org, kDocumentPipeline, content_hash);
}
Address VectorsAddress(std::string_view org, std::string_view content_hash) {
  return At(org, VectorsPipeline(), content_hash);
}
Address CardAddress(std::string_view org, std::string_view content_hash) {
  return At(org, kCardPipeline, content_hash);
}

}  // namespace ostrel::ingest
