/*
 * Maps a file name to a media type and a media type to a kind, using two fixed tables. TypeOf
 * strips signature endings, looks up the extension and hands the media type to TypeOfMedia, which
 * alone decides the kind and whether the type is known. A new extension therefore needs its media
 * type in both tables, or it is reported as unknown. The tables and sets are built on first use
 * and never destroyed, so the references returned stay valid until the program ends.
 */
#include "ingest/kinds.h"

#include <map>

#include "base/unicode.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Keys are lower case and include the dot, matching the lowered name that TypeOf looks up. The
// transparent comparison std::less<> allows a lookup by string_view without building a string.
const Table& Extensions() {
  static const Table* table = new Table{
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".markdown", "text/markdown"},
      {".csv", "text/csv"},
      {".xml", "application/xml"},
      {".eml", "message/rfc822"},
      {".docx", std::string(kDocxMediaType)},
      {".pptx", std::string(kPptxMediaType)},
      {".xlsx", std::string(kXlsxMediaType)},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".rtf", "application/rtf"},
      {".epub", "application/epub+zip"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".weba", "audio/webm"},
      {".webm", "audio/webm"},
  };
  return *table;
}

// Having an entry here is what makes a media type known. Aliases are not resolved, so "text/xml"
// is unknown although "application/xml" is listed.
const std::map<std::string, Kind, std::less<>>& Kinds() {
  static const auto* table = new std::map<std::string, Kind, std::less<>>{
      {"text/plain", Kind::kText},
      {"text/markdown", Kind::kText},
      {"text/csv", Kind::kText},
      {"application/xml", Kind::kText},
      {"message/rfc822", Kind::kText},
      {std::string(kDocxMediaType), Kind::kOffice},
      {std::string(kPptxMediaType), Kind::kOffice},
      {std::string(kXlsxMediaType), Kind::kOffice},
      {"text/html", Kind::kMarkup},
      {"application/rtf", Kind::kMarkup},
      {"application/epub+zip", Kind::kMarkup},
      {"application/vnd.oasis.opendocument.text", Kind::kMarkup},
      {"application/pdf", Kind::kPDF},
      {"image/png", Kind::kImage},
      {"image/jpeg", Kind::kImage},
      {"image/webp", Kind::kImage},
      {"image/gif", Kind::kImage},
      {"audio/mpeg", Kind::kAudio},
      {"audio/mp4", Kind::kAudio},
      {"audio/wav", Kind::kAudio},
      {"audio/ogg", Kind::kAudio},
      {"audio/webm", Kind::kAudio},
  };
  return *table;
}

}  // namespace

std::pair<Type, bool> TypeOf(std::string_view name) {
  std::string lower = base::ToLowerText(name);
  bool is_signed = false;
  // A file may be signed more than once: "x.pdf.p7m.p7m" becomes "x.pdf". Lowering the name first
  // lets ".P7M" match too.
  while (lower.ends_with(".p7m")) {
    lower.resize(lower.size() - 4);
    is_signed = true;
  }
  // A view into lower, which must not change from here on.
  std::string_view last = lower;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos)
    last = last.substr(slash + 1);
  std::string media;
  // Cutting at the slash first keeps a dot in a folder name from counting as an extension. Only
  // the last dot matters, so "archive.tar.gz" is looked up as ".gz", and a file named just ".md"
  // is Markdown.
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    auto it = Extensions().find(last.substr(dot));
    if (it != Extensions().end()) media = it->second;
  }
  // With no extension found, media is empty, which is in no table and gives kNone and false.
  auto [type, known] = TypeOfMedia(media);
  // Set last, because TypeOfMedia knows nothing of signatures. An unknown type keeps the mark, as
  // with "envelope.p7m".
  type.signed_ = is_signed;
  return {std::move(type), known};
}

std::pair<Type, bool> TypeOfMedia(std::string_view media_type) {
  // Without a semicolon find returns npos, and substr then takes the whole string. Trimming
  // follows the cut, to drop blanks before the semicolon as well.
  std::string_view v = runes::TrimSpace(media_type.substr(0, media_type.find(';')));
  Type type{.media_type = base::ToLowerText(v)};
  auto it = Kinds().find(type.media_type);
  if (it == Kinds().end()) return {std::move(type), false};
  type.kind = it->second;
  return {std::move(type), true};
}

const std::set<std::string, std::less<>>& ImageDatasetMediaTypes() {
  static const auto* set =
      new std::set<std::string, std::less<>>{"image/png", "image/jpeg", "image/webp", "image/gif"};
  return *set;
}

// Narrower than the table of kinds: e-mail messages, WebP and GIF have a kind but are not accepted
// here.
const std::set<std::string, std::less<>>& DocumentDatasetMediaTypes() {
  static const auto* set = new std::set<std::string, std::less<>>{
      "application/pdf",
      "image/png",
      "image/jpeg",
      "audio/mpeg",
      "audio/mp4",
      "audio/wav",
      "audio/ogg",
      "audio/webm",
      "text/markdown",
      "text/plain",
      "text/csv",
      "text/html",
      "application/rtf",
      "application/epub+zip",
      std::string(kDocxMediaType),
      std::string(kPptxMediaType),
      std::string(kXlsxMediaType),
      "application/vnd.oasis.opendocument.text",
      "application/xml",
  };
  return *set;
}

}  // namespace ostrel::ingest
