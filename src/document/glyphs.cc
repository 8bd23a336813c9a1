/*
 * Reduces text to what the embedded regular face can write. CoverBlocks walks the texts of the
 * blocks and passes each to Covered, which asks HasGlyph about every character. That answer comes
 * from a character set read with FreeType on first use and shared from then on.
 */
#include "document/glyphs.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <optional>
#include <set>

#include "base/quote.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "document/faces.h"
#include "document/refusal.h"

namespace ostrel::document {
namespace {

// The regular face's character map, read once.
struct Coverage {
  std::set<char32_t> chars;
  std::optional<base::Error> error;
};

const Coverage& RegularCoverage() {
  // The static is initialised once even when threads race for it. An error is kept the same way,
  // so after a failed start every later call reports it.
  static const Coverage coverage = [] {
    Coverage c;
    FT_Library library;
    if (FT_Init_FreeType(&library) != 0) {
      c.error = base::Error("document: the font library could not start");
      return c;
    }
    std::string_view bytes = Face("regular");
    FT_Face face;
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
      c.error = base::Error("document: the regular face could not be read");
    } else {
      FT_UInt glyph = 0;
      // FreeType signals the end of the map with glyph 0.
      for (FT_ULong ch = FT_Get_First_Char(face, &glyph); glyph != 0;
           ch = FT_Get_Next_Char(face, ch, &glyph)) {
        c.chars.insert(static_cast<char32_t>(ch));
      }
      FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return c;
  }();
  return coverage;
}

base::Status CoverInPlace(std::string& text) {
  auto covered = Covered(text);
  if (!covered) return std::unexpected(covered.error());
  // Reached only on success; a refused text stays as it was.
  text = std::move(*covered);
  return {};
}

base::Status CoverRuns(std::vector<Run>& runs) {
  for (Run& r : runs) {
    if (auto s = CoverInPlace(r.text); !s) return s;
  }
  return {};
}

}  // namespace

base::Result<bool> HasGlyph(char32_t c) {
  const Coverage& coverage = RegularCoverage();
  if (coverage.error) return std::unexpected(*coverage.error);
  return coverage.chars.contains(c);
}

base::Result<std::string> Covered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    std::string_view bytes = text.substr(0, d.size);
    text.remove_prefix(d.size);
    auto has = HasGlyph(d.rune);
    if (!has) return std::unexpected(has.error());
    // Tells a broken byte, decoded as the replacement character with size 1, from a real U+FFFD in
    // the text, which takes three bytes.
    bool valid = !(d.rune == base::kReplacementRune && d.size == 1 &&
                   static_cast<unsigned char>(bytes[0]) >= 0x80);
    if (valid && (*has || base::IsSpace(d.rune) || (d.rune <= 0xFF && base::IsControl(d.rune)))) {
      out += bytes;
      continue;
    }
    // A letter without a glyph, such as 日, refuses the whole text, since dropping it would change
    // words. Other characters without one are left out silently.
    if (base::IsLetter(d.rune)) {
      return Refuse(kUnsupportedLetters, "the documents' fonts cannot write " +
                                             base::QuoteRune(d.rune) +
                                             ": write the document in Latin, Greek, or Cyrillic "
                                             "letters");
    }
  }
  return out;
}

// Stops at the first refusal, when earlier texts have already been rewritten, so the blocks should
// not be used after an error.
base::Status CoverBlocks(std::vector<Block>& blocks) {
  for (Block& b : blocks) {
    if (auto s = CoverRuns(b.runs); !s) return s;
    for (Row& row : b.rows) {
      for (Cell& cell : row) {
        if (auto s = CoverRuns(cell); !s) return s;
      }
    }
    for (std::string& line : b.lines) {
      if (auto s = CoverInPlace(line); !s) return s;
    }
    if (b.chart) {
      if (auto s = CoverInPlace(b.chart->title); !s) return s;
      for (std::string& label : b.chart->labels) {
        if (auto s = CoverInPlace(label); !s) return s;
      }
      for (agent::ChartSeries& series : b.chart->series) {
        if (auto s = CoverInPlace(series.name); !s) return s;
      }
    }
  }
  return {};
}

}  // namespace ostrel::document
