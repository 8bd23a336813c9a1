// The page of document text that the readers, the cloud converter and the local index exchange,
// stored and sealed with a document; and an e-mail attachment left for the cloud to convert.
//
//   ingest::DocumentPage page{.markdown = text, .source = ingest::kSourceFile};
//   std::string stored = json::Marshal(page).value();  // {"markdown":"…","source":"file"}
#pragma once

#include <string>
#include <string_view>

#include "ingest/kinds.h"
#include "json/json.h"

namespace ostrel::ingest {

// How a page's text was obtained.
using Source = std::string;
inline constexpr std::string_view kSourceFile = "file";              // read on this computer
inline constexpr std::string_view kSourceText = "text";              // converted by the cloud
inline constexpr std::string_view kSourceOCR = "ocr";                // read from a rendered page
inline constexpr std::string_view kSourceTranscript = "transcript";  // audio transcribed

struct DocumentPage {
  std::string markdown;  // at most kMaxPageBytes and kPageLines display lines when paged here
  Source source;
  std::string render_hash;  // 64 lower-case hex digits of the page picture OCR read, or empty
  bool operator==(const DocumentPage&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("markdown", &DocumentPage::markdown),
                        json::Field("source", &DocumentPage::source),
                        json::Field("render_hash", &DocumentPage::render_hash, json::kOmitEmpty));
  }
};

// An attachment of an e-mail message that the cloud must convert: always of kind PDF or Image.
struct Attachment {
  std::string name;  // last path element only
  Type type;         // by name, else by its declared media type; signed_: Data is unwrapped
  std::string data;
  bool operator==(const Attachment&) const = default;
};

}  // namespace ostrel::ingest
