/*
 * Checks how names and media types are mapped to kinds, and that the dataset sets agree with that
 * mapping. The first two tests run tables of cases and print the failing input, so a new rule
 * needs only a new row. The last two pin the numbers of the enum and the contents of the sets, and
 * fail when either changes without the other code following.
 */
#include "ingest/kinds.h"

#include <gtest/gtest.h>

namespace ostrel::ingest {
namespace {

TEST(TypeOf, Names) {
  struct Case {
    std::string_view name;
    std::string_view media;
    Kind kind;
    bool is_signed;
    bool known;
  };
  // The rows cover mixed case, repeated signature endings, dots in folder names, names that are
  // only an extension, and names without one. "envelope.p7m" shows that signed and known are
  // independent: it is signed, yet its type is unknown.
  const Case cases[] = {
      {"Report.PDF", "application/pdf", Kind::kPDF, false, true},
      {"notes.MARKDOWN", "text/markdown", Kind::kText, false, true},
      {"fattura.xml.p7m", "application/xml", Kind::kText, true, true},
      {"deed.PDF.P7M", "application/pdf", Kind::kPDF, true, true},
      {"a/b/x.pdf.p7m.p7m", "application/pdf", Kind::kPDF, true, true},
      {"envelope.p7m", "", Kind::kNone, true, false},
      {"archive.tar.gz", "", Kind::kNone, false, false},
      {"README", "", Kind::kNone, false, false},
      {"some.folder/README", "", Kind::kNone, false, false},
      {"", "", Kind::kNone, false, false},
      {".md", "text/markdown", Kind::kText, false, true},
      {"dir/.md", "text/markdown", Kind::kText, false, true},
      {"song.opus", "audio/ogg", Kind::kAudio, false, true},
      {"clip.weba", "audio/webm", Kind::kAudio, false, true},
      {"clip.webm", "audio/webm", Kind::kAudio, false, true},
      {"Book.XLSX", kXlsxMediaType, Kind::kOffice, false, true},
      {"page.htm", "text/html", Kind::kMarkup, false, true},
      {"mail.eml", "message/rfc822", Kind::kText, false, true},
  };
  for (const Case& c : cases) {
    auto [type, known] = TypeOf(c.name);
    EXPECT_EQ(type.media_type, c.media) << c.name;
    EXPECT_EQ(type.kind, c.kind) << c.name;
    EXPECT_EQ(type.signed_, c.is_signed) << c.name;
    EXPECT_EQ(known, c.known) << c.name;
  }
}

TEST(TypeOfMedia, Headers) {
  struct Case {
    std::string_view header;
    std::string_view media;
    Kind kind;
    bool known;
  };
  // Unknown types must still come back trimmed and in lower case. "text/xml", "audio/x-wav" and
  // "image/jpg" fix the rule that near equivalents of listed types are not accepted.
  const Case cases[] = {
      {"  Text/HTML ; charset=utf-8", "text/html", Kind::kMarkup, true},
      {"application/octet-stream", "application/octet-stream", Kind::kNone, false},
      {"", "", Kind::kNone, false},
      {"text/xml", "text/xml", Kind::kNone, false},
      {"audio/x-wav", "audio/x-wav", Kind::kNone, false},
      {"image/jpg", "image/jpg", Kind::kNone, false},
      {"IMAGE/JPEG", "image/jpeg", Kind::kImage, true},
  };
  for (const Case& c : cases) {
    auto [type, known] = TypeOfMedia(c.header);
    EXPECT_EQ(type.media_type, c.media) << c.header;
    EXPECT_EQ(type.kind, c.kind) << c.header;
    // A media type carries no file name, so the signed mark must stay at its default.
    EXPECT_FALSE(type.signed_);
    EXPECT_EQ(known, c.known) << c.header;
  }
}

TEST(Kind, Predicates) {
  // Runs over the numeric values from kNone to kAudio, so reordering the enum fails here. Values 0
  // and 3 satisfy none of the three predicates.
  for (int k = 0; k <= 6; ++k) {
    Type t{.kind = static_cast<Kind>(k)};
    EXPECT_EQ(Local(t), k == 1 || k == 2) << k;
    EXPECT_EQ(Rendered(t), k == 4 || k == 5) << k;
    EXPECT_EQ(Recorded(t), k == 6) << k;
  }
}

TEST(Kind, DatasetSets) {
  // The exact sizes catch an entry added or removed without a decision about the datasets.
  EXPECT_EQ(ImageDatasetMediaTypes().size(), 4u);
  EXPECT_EQ(DocumentDatasetMediaTypes().size(), 19u);
  // These three types have a kind, so only this check tells their absence from an oversight.
  for (std::string_view absent : {"message/rfc822", "image/webp", "image/gif"}) {
    EXPECT_FALSE(DocumentDatasetMediaTypes().contains(absent)) << absent;
  }
  // Every member has a kind of its own.
  for (const auto& m : DocumentDatasetMediaTypes()) EXPECT_TRUE(TypeOfMedia(m).second) << m;
  // Stricter than being known: each type must be a picture.
  for (const auto& m : ImageDatasetMediaTypes()) {
    EXPECT_EQ(TypeOfMedia(m).first.kind, Kind::kImage) << m;
  }
}

}  // namespace
}  // namespace ostrel::ingest
