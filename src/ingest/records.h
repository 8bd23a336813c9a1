// The records sealed in the object store, with the addresses of their pipelines.
//
//   ingest::Vectors v{.page_count = 2, .pages = {{.number = 0, .text_hash = h, .chunks = {...}}}};
//   auto parts = ingest::Seal(ingest::VectorsAddress(org, content_hash), v);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingest/document_page.h"
#include "ingest/sealed.h"
#include "json/json.h"

namespace ostrel::ingest {

// Bytes written in JSON as standard Base64 text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
  bool empty() const { return data.empty(); }
};
void EncodeJson(json::Writer& w, const Bytes& b);
base::Status DecodeJson(json::Decoder& d, Bytes* out);

struct Document {
  std::vector<DocumentPage> pages;
  bool operator==(const Document&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("pages", &Document::pages));
  }
};

struct Figure {
  std::string id;
  Bytes jpeg;  // a JPEG picture
  bool operator==(const Figure&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &Figure::id), json::Field("jpeg", &Figure::jpeg));
  }
};

struct Page {
  std::string markdown;
  std::vector<Figure> figures;
  bool operator==(const Page&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("markdown", &Page::markdown),
                        json::Field("figures", &Page::figures, json::kOmitEmpty));
  }
};

struct VectorPage {
  int64_t number = 0;  // the page index from 0
  std::string text_hash;
  std::vector<Bytes> chunks;  // EncodeVector of each chunk, in chunk order
  bool operator==(const VectorPage&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("number", &VectorPage::number),
                        json::Field("text_hash", &VectorPage::text_hash),
                        json::Field("chunks", &VectorPage::chunks));
  }
};

struct Vectors {
  int64_t page_count = 0;
  std::vector<VectorPage> pages;
  bool operator==(const Vectors&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("page_count", &Vectors::page_count),
                        json::Field("pages", &Vectors::pages));
  }
};

inline constexpr std::string_view kFilePipeline = "file";
inline constexpr std::string_view kPagePipeline = "page";
inline constexpr std::string_view kPageRecordPipeline = "page-v2/ovisocr3";
inline constexpr std::string_view kDocumentPipeline = "document-v1/page-v2/ovisocr3";
inline constexpr std::string_view kCardPipeline = "cards-v37/deepseek-v4.1-flash-1017";

// A rendered page's Page record, by its render hash.
Address PageAddress(std::string_view organization_id, std::string_view render_hash);
// A file's Document, Vectors and Card records, by its content hash.
Address DocumentAddress(std::string_view organization_id, std::string_view content_hash);
Address VectorsAddress(std::string_view organization_id, std::string_view content_hash);
Address CardAddress(std::string_view organization_id, std::string_view content_hash);

}  // namespace ostrel::ingest
