// File kinds: what a file is, found from its name or a media type, and so where it is read.
// Kinds Text and Office are read on this computer; the others are converted by the cloud.
//
//   auto [type, known] = ingest::TypeOf("fattura.xml.p7m");
//   // type.media_type == "application/xml", type.kind == Kind::kText, type.signed_ == true
//   if (known && Local(type)) { ... read it here ... }
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::ingest {

enum class Kind : int {
  kNone = 0,    // unknown type: not read
  kText = 1,    // plain text, Markdown, CSV, XML, e-mail messages
  kOffice = 2,  // DOCX, PPTX, XLSX
  kMarkup = 3,  // HTML, RTF, EPUB, ODT: text converted by the cloud
  kPDF = 4,     // pages rendered and read by OCR in the cloud
  kImage = 5,   // pictures read by OCR in the cloud
  kAudio = 6,   // transcribed in the cloud
};

struct Type {
  std::string media_type;  // lower case, without parameters
  Kind kind = Kind::kNone;
  bool signed_ = false;  // the name ended in ".p7m" at least once
  bool operator==(const Type&) const = default;
};

// Read on the device.
inline bool Local(const Type& t) { return t.kind == Kind::kText || t.kind == Kind::kOffice; }
// Its pages are rendered pictures read by OCR.
inline bool Rendered(const Type& t) { return t.kind == Kind::kPDF || t.kind == Kind::kImage; }
// Transcribed.
inline bool Recorded(const Type& t) { return t.kind == Kind::kAudio; }

// The type of a file name or path, and whether it is known. Every trailing ".p7m" is removed
// and marks the type signed; only "/" separates path elements.
std::pair<Type, bool> TypeOf(std::string_view name);
// The type of a media type as a Content-Type header gives it (parameters dropped), and whether
// it is known; the normalised media type is kept even when it is not. Never signed.
std::pair<Type, bool> TypeOfMedia(std::string_view media_type);

inline constexpr std::string_view kDocxMediaType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr std::string_view kPptxMediaType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation";
inline constexpr std::string_view kXlsxMediaType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The media types a dataset of pictures accepts.
const std::set<std::string, std::less<>>& ImageDatasetMediaTypes();
// The media types a dataset of documents accepts.
const std::set<std::string, std::less<>>& DocumentDatasetMediaTypes();

}  // namespace ostrel::ingest
