// PdfFont: one of the program's faces as a PDF embeds it. The face's metrics are read once per
// process and shared; each PDF keeps the set of glyphs it used, and writes the face as a
// Type0 font over a CIDFontType2 subset (Identity-H, glyph ids kept) with a ToUnicode map.
//
//   auto font = PdfFont::Open("bold");
//   double w = font->Width("Total") * size / 1000;
//   std::string hex = font->Encode("Total");  // marks the glyphs used
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::document {

struct FaceMetrics;

class PdfFont {
 public:
  // The face by its name in kFaceNames.
  static base::Result<PdfFont> Open(std::string_view name);

  // The width of the text in thousandths of the font size; characters without a glyph have
  // none and are not drawn.
  double Width(std::string_view text) const;
  double Width(char32_t rune) const;
  // The glyph ids of the text for a Tj operand ("<0012...>"), noting them as used.
  std::string Encode(std::string_view text);
  // The height of the ascent and descent (negative) in thousandths of the font size.
  double ascent() const;
  double descent() const;

  bool used() const { return !used_.empty(); }
  // The font's objects numbered from `first`: the Type0 font is `first`; returns them in
  // order as "N 0 obj ... endobj\n" texts.
  base::Result<std::vector<std::string>> Objects(int first) const;

 private:
  explicit PdfFont(const FaceMetrics* metrics) : metrics_(metrics) {}

  const FaceMetrics* metrics_;
  std::map<uint16_t, char32_t> used_;  // glyph id to the character it was drawn for
};

}  // namespace ostrel::document
