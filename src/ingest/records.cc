#include "ingest/records.h"

#include <openssl/evp.h>

#include <optional>

#include "ingest/base64.h"
#include "ingest/embed.h"

namespace ostrel::ingest {
namespace {

Address At(std::string_view org, std::string_view pipeline, std::string_view hash) {
  return {std::string(org), std::string(pipeline), std::string(hash)};
}

// Standard Base64 with padding, as the JSON of byte lists has it: the line ends that the
// decoder passes over in e-mail bodies are refused here, like anything else.
std::optional<std::string> FromBase64(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return DecodeBase64(s);
}

}  // namespace

void EncodeJson(json::Writer& w, const Bytes& b) {
  std::string text(4 * ((b.data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(b.data.data()),
                          static_cast<int>(b.data.size()));
  text.resize(static_cast<size_t>(n));
  w.String(text);
}

base::Status DecodeJson(json::Decoder& d, Bytes* out) {
  if (d.reader().Peek() == json::Reader::Kind::kNull) {
    out->data.clear();
    return d.Decode(&out->data);  // reads the null
  }
  std::string text;
  if (auto s = d.Decode(&text); !s) return s;
  auto raw = FromBase64(text);
  if (!raw) return base::Fail("illegal base64 data");
  out->data = std::move(*raw);
  return {};
}

base::Result<std::vector<Part>> Seal(const Address& address, const Vectors& vectors) {
  return SealStream(address, [&](const PayloadSink& sink) -> base::Status {
    json::Writer w;
    w.BeginObject();
    w.Field("page_count", vectors.page_count);
    w.Key("pages");
    w.BeginArray();
    for (const VectorPage& page : vectors.pages) {
      w.Write(page);
      if (!w.ok()) break;
      sink(w.TakeBytes());
    }
    w.EndArray();
    w.EndObject();
    auto rest = std::move(w).Finish();
    if (!rest) return base::Fail(rest.error());
    sink(*rest);
    sink("\n");
    return {};
  });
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
