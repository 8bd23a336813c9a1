/*
 * Turns text into glyph ids and widths, and the faces used into PDF font objects. Metrics loads a
 * face on first use into a process-wide table, which each PdfFont of that face points to and only
 * reads. Width and Encode look characters up there in the same way, so measuring and drawing skip
 * the same characters. Encode also records glyphs in used_, the state a PdfFont keeps for itself,
 * and Objects builds the subset, the widths and the ToUnicode map from it. Text must therefore be
 * encoded before Objects is called.
 */
#include "document/pdf_font.h"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/utf8.h"
#include "document/faces.h"
#include "document/pdf_syntax.h"

namespace ostrel::document {

// The read-only facts of one face, shared by every PDF.
struct FaceMetrics {
  std::string name;
  hb_face_t* face = nullptr;
  int upem = 1000;
  // In thousandths of the em, not font units, except italic_angle, which is in degrees; bbox below
  // is in thousandths too.
  double ascent = 0, descent = 0, cap_height = 0, italic_angle = 0;
  int bbox[4] = {0, 0, 0, 0};
  bool fixed_pitch = false;
  std::string postscript;
  std::vector<uint16_t> glyphs;   // by code point of the BMP, 0 for none
  std::vector<int32_t> advances;  // by glyph id, font units
  // Empty after a good load. Open checks it before it hands out a PdfFont, so the lookups can
  // index glyphs and advances without testing for an unloaded face.
  std::string error;
};

namespace {

// Big-endian and signed, as font tables store it: the bytes FF 38 give -200.
int16_t Int16(const char* p) { return int16_t((uint8_t(p[0]) << 8) | uint8_t(p[1])); }

// Fills m from the font's tables. An unreadable face returns early with the error set and both
// lookup vectors still empty.
void Load(FaceMetrics& m, std::string_view name) {
  m.name = name;
  std::string_view ttf = Face(name);
  hb_blob_t* blob =
      hb_blob_create(ttf.data(), unsigned(ttf.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  m.face = hb_face_create(blob, 0);
  // The face holds its own reference to the blob. The blob was made read-only over the bytes Face
  // returned, without a copy, so those bytes must live as long as the face, which is never
  // destroyed.
  hb_blob_destroy(blob);
  unsigned glyph_count = hb_face_get_glyph_count(m.face);
  if (ttf.empty() || glyph_count == 0) {
    m.error = "pdf: cannot read the face " + std::string(name);
    return;
  }
  // The face is shared by PDFs that may be written on several threads, so it is frozen before
  // anyone else sees it.
  hb_face_make_immutable(m.face);
  m.upem = int(hb_face_get_upem(m.face));
  // A new HarfBuzz font is scaled to the face's upem, so positions and advances come back in font
  // units. With an upem of 2048 an ascender of 1536 becomes 750.
  hb_font_t* font = hb_font_create(m.face);
  hb_position_t v = 0;
  double per_mille = 1000.0 / m.upem;
  if (hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &v)) {
    m.ascent = v * per_mille;
  }
  if (hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &v)) {
    m.descent = v * per_mille;
  }
  if (hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_CAP_HEIGHT, &v)) {
    m.cap_height = v * per_mille;
  }
  hb_blob_t* head = hb_face_reference_table(m.face, HB_TAG('h', 'e', 'a', 'd'));
  unsigned len = 0;
  const char* h = hb_blob_get_data(head, &len);
  // The box is four 16-bit values at offsets 36 to 43, hence the 44 bytes. A shorter table leaves
  // the box at zeros.
  if (len >= 44) {
    for (int i = 0; i < 4; ++i) m.bbox[i] = int(std::lround(Int16(h + 36 + 2 * i) * per_mille));
  }
  hb_blob_destroy(head);
  hb_blob_t* post = hb_face_reference_table(m.face, HB_TAG('p', 'o', 's', 't'));
  const char* p = hb_blob_get_data(post, &len);
  if (len >= 16) {
    // The angle is a signed 16.16 fixed-point number at offset 4: FF F4 00 00 is -786432, and
    // divided by 65536 that is -12 degrees.
    int32_t fixed = int32_t((uint32_t(uint8_t(p[4])) << 24) | (uint32_t(uint8_t(p[5])) << 16) |
                            (uint32_t(uint8_t(p[6])) << 8) | uint8_t(p[7]));
    m.italic_angle = fixed / 65536.0;
    m.fixed_pitch = (uint8_t(p[12]) | uint8_t(p[13]) | uint8_t(p[14]) | uint8_t(p[15])) != 0;
  }
  hb_blob_destroy(post);
  char ps[128];
  // Goes in as the buffer's size and comes back as the length written.
  unsigned ps_len = sizeof ps;
  if (hb_ot_name_get_utf8(m.face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &ps_len, ps) >
      0) {
    m.postscript = std::string(ps, ps_len);
  }
  if (m.postscript.empty()) m.postscript = "Face-" + std::string(name);
  m.advances.resize(glyph_count);
  for (unsigned g = 0; g < glyph_count; ++g) m.advances[g] = hb_font_get_glyph_h_advance(font, g);
  // One entry for each code point below 0x10000, so that later lookups are a plain index and need
  // neither the HarfBuzz font nor a lock.
  m.glyphs.assign(0x10000, 0);
  for (char32_t u = 0; u < 0x10000; ++u) {
    hb_codepoint_t g = 0;
    if (hb_font_get_nominal_glyph(font, u, &g) && g < 0x10000) m.glyphs[u] = uint16_t(g);
  }
  hb_font_destroy(font);
}

// One flag per face, so loading one face does not hold up threads that want another. A failed load
// also counts as done: its error stays and is returned by each later Open.
const FaceMetrics* Metrics(size_t index) {
  static std::array<FaceMetrics, kFaceNames.size()> all;
  static std::array<std::once_flag, kFaceNames.size()> once;
  std::call_once(once[index], [index] { Load(all[index], kFaceNames[index]); });
  return &all[index];
}

// Characters from 0x10000 up count as having no glyph, the same as unmapped ones; the test also
// keeps the index inside the table.
uint16_t GlyphOf(const FaceMetrics& m, char32_t rune) {
  return rune < 0x10000 ? m.glyphs[rune] : 0;
}

// Fills from the right and keeps the low 16 bits: 0x1A gives "001A".
std::string Hex4(unsigned v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[i] = kHex[v & 0xF];
  return s;
}

// UTF-16BE of one character in hexadecimal.
std::string Utf16Hex(char32_t r) {
  if (r < 0x10000) return Hex4(r);
  char32_t v = r - 0x10000;
  return Hex4(0xD800 + (v >> 10)) + Hex4(0xDC00 + (v & 0x3FF));
}

}  // namespace

base::Result<PdfFont> PdfFont::Open(std::string_view name) {
  for (size_t i = 0; i < kFaceNames.size(); ++i) {
    if (kFaceNames[i] != name) continue;
    const FaceMetrics* m = Metrics(i);
    if (!m->error.empty()) return base::Fail(m->error);
    return PdfFont(m);
  }
  return base::Fail("pdf: no face " + std::string(name));
}

double PdfFont::Width(char32_t rune) const {
  uint16_t g = GlyphOf(*metrics_, rune);
  if (g == 0) return 0;
  return metrics_->advances[g] * 1000.0 / metrics_->upem;
}

// Adds whole font units and divides once at the end, so long texts gather no rounding error:
// advances of 1024 and 512 at an upem of 2048 give 750. Empty text gives 0.
double PdfFont::Width(std::string_view text) const {
  int64_t units = 0;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    uint16_t g = GlyphOf(*metrics_, r.rune);
    if (g != 0) units += metrics_->advances[g];
  }
  return double(units) * 1000.0 / metrics_->upem;
}

double PdfFont::ascent() const { return metrics_->ascent; }
double PdfFont::descent() const { return metrics_->descent; }

std::string PdfFont::Encode(std::string_view text) {
  std::string out = "<";
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    uint16_t g = GlyphOf(*metrics_, r.rune);
    if (g == 0) continue;
    // When two characters share a glyph the first one drawn stays, and text copied from the PDF
    // shows that character for both.
    used_.try_emplace(g, r.rune);
    out += Hex4(g);
  }
  return out + ">";
}

// Yields five objects, `first` to `first` + 4: the Type0 font, its CIDFont, the descriptor, the
// font program and the ToUnicode map. The references between them are computed from these
// positions, so the order of the pushes must match.
base::Result<std::vector<std::string>> PdfFont::Objects(int first) const {
  const FaceMetrics& m = *metrics_;
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (input == nullptr) return base::Fail("pdf: cannot subset the face " + m.name);
  hb_set_t* glyphs = hb_subset_input_glyph_set(input);
  // Glyph 0 is the font's fallback glyph. Encode never writes it, so it has to be added here.
  hb_set_add(glyphs, 0);
  for (const auto& [g, rune] : used_) {
    hb_set_add(glyphs, g);
    hb_set_add(hb_subset_input_unicode_set(input), rune);
  }
  // The page contents already hold the face's own glyph ids. If the subset were renumbered, those
  // ids, the widths and the Identity map below would point to the wrong outlines.
  hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
  hb_face_t* subset = hb_subset_or_fail(m.face, input);
  hb_subset_input_destroy(input);
  if (subset == nullptr) return base::Fail("pdf: cannot subset the face " + m.name);
  hb_blob_t* blob = hb_face_reference_blob(subset);
  unsigned len = 0;
  const char* data = hb_blob_get_data(blob, &len);
  // Copied because the data belongs to the blob, which is released next.
  std::string ttf(data, len);
  hb_blob_destroy(blob);
  hb_face_destroy(subset);

  // The subset's tag: six capitals that follow from the glyphs, so equal PDFs stay equal.
  uint32_t hash = 2166136261u;
  for (char c : m.name) hash = (hash ^ uint8_t(c)) * 16777619u;
  // The map is sorted by glyph id, so the order in which the text was drawn does not change the
  // tag.
  for (const auto& [g, rune] : used_) hash = (hash ^ g) * 16777619u;
  std::string tag;
  for (int i = 0; i < 6; ++i, hash /= 26) tag += char('A' + hash % 26);
  std::string base_font = "/" + tag + "+" + m.postscript;

  std::string widths = "[";
  // Each glyph gets an entry of its own: glyph 36 with half an em of advance is written as 36
  // [500]. The default width is 0, so a drawn glyph missing here would not move the pen.
  for (const auto& [g, rune] : used_) {
    widths += std::to_string(g) + " [" + PdfNumber(m.advances[g] * 1000.0 / m.upem) + "] ";
  }
  widths += "]";
  int flags = 32;  // nonsymbolic
  // The values are bits of the descriptor's flags, 1 for fixed pitch and 64 for italic; a slanted
  // fixed-pitch face has 32 + 1 + 64 = 97.
  if (m.fixed_pitch) flags |= 1;
  if (m.italic_angle != 0) flags |= 64;

  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo <</Registry (Adobe) /Ordering (UCS) /Supplement 0>> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<std::pair<uint16_t, char32_t>> pairs(used_.begin(), used_.end());
  // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100, 100
  // and 50.
  for (size_t at = 0; at < pairs.size(); at += 100) {
    size_t n = std::min<size_t>(100, pairs.size() - at);
    cmap += std::to_string(n) + " beginbfchar\n";
    for (size_t i = at; i < at + n; ++i) {
      cmap += "<" + Hex4(pairs[i].first) + "> <" + Utf16Hex(pairs[i].second) + ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";

  auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
  std::vector<std::string> out;
  out.push_back(PdfObject(first, "<</Type /Font /Subtype /Type0 /BaseFont " + base_font +
                                     " /Encoding /Identity-H /DescendantFonts [" + ref(first + 1) +
                                     "] /ToUnicode " + ref(first + 4) + ">>"));
  out.push_back(PdfObject(
      first + 1, "<</Type /Font /Subtype /CIDFontType2 /BaseFont " + base_font +
                     " /CIDSystemInfo <</Registry (Adobe) /Ordering (Identity) /Supplement 0>>"
                     " /FontDescriptor " +
                     ref(first + 2) + " /DW 0 /W " + widths + " /CIDToGIDMap /Identity>>"));
  out.push_back(PdfObject(
      first + 2, "<</Type /FontDescriptor /FontName " + base_font + " /Flags " +
                     std::to_string(flags) + " /FontBBox [" + std::to_string(m.bbox[0]) + " " +
                     std::to_string(m.bbox[1]) + " " + std::to_string(m.bbox[2]) + " " +
                     std::to_string(m.bbox[3]) + "] /ItalicAngle " + PdfNumber(m.italic_angle) +
                     " /Ascent " + PdfNumber(m.ascent) + " /Descent " + PdfNumber(m.descent) +
                     " /CapHeight " + PdfNumber(m.cap_height) + " /StemV 80 /FontFile2 " +
                     ref(first + 3) + ">>"));
  // /Length1 is the size of the font program itself, before any stream compression.
  out.push_back(PdfStream(first + 3, "/Length1 " + std::to_string(ttf.size()), ttf));
  out.push_back(PdfStream(first + 4, "", cmap));
  return out;
}

}  // namespace ostrel::document
