/*
 * Writes a PDF by collecting drawing operators per page and numbering and joining all objects at
 * the end. Callers set font and colours as state, then draw with coordinates measured from the
 * top, which Up converts to PDF's upward axis. Fonts and images are shared by all pages through
 * one resources object. A measure-only file opens the fonts and answers Measure, but its drawing
 * calls write nothing and Bytes refuses.
 */
#include "document/pdf_file.h"

#include <ctime>

#include "base/utf8.h"
#include "document/faces.h"
#include "document/pdf_syntax.h"

namespace ostrel::document {

namespace {

// Scales each channel from 0–255 to the 0–1 range of PDF. The operator decides the use: "rg" sets
// the fill colour and "RG" the stroke colour.
std::string Rgb(Color c, std::string_view op) {
  return PdfNumber(c.r / 255.0) + " " + PdfNumber(c.g / 255.0) + " " + PdfNumber(c.b / 255.0) +
         " " + std::string(op);
}

std::string PdfDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "D:%Y%m%d%H%M%SZ", &tm);
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<PdfFile>> PdfFile::Create(double width, double height,
                                                       bool measure_only) {
  std::unique_ptr<PdfFile> pdf(new PdfFile(width, height, measure_only));
  // The faces are opened in the order of kFaceNames because the same index later selects both the
  // font and its resource name.
  for (std::string_view name : kFaceNames) {
    base::Result<PdfFont> font = PdfFont::Open(name);
    if (!font) return base::Fail(font.error());
    pdf->fonts_.push_back(std::move(*font));
  }
  pdf->AddPage();
  return pdf;
}

void PdfFile::AddPage() {
  pages_.emplace_back();
  // Each page's content starts with the default graphics state, so the remembered colour is
  // forgotten; otherwise the first use of the same colour on a new page would be left out.
  fill_.clear();
  if (measure_only_) pages_.back().shrink_to_fit();
}

void PdfFile::SetFont(PdfFace face, double size) {
  face_ = face;
  size_ = size;
}

double PdfFile::Measure(std::string_view text) const {
  // Widths are in thousandths of the font size: a width of 500 at size 12 measures 6.
  return fonts_[size_t(face_)].Width(text) * size_ / 1000;
}

double PdfFile::Measure(char32_t rune) const {
  return fonts_[size_t(face_)].Width(rune) * size_ / 1000;
}

// Only stores the operator. Text writes it when needed, because text and filled shapes share one
// fill colour in PDF.
void PdfFile::SetTextColor(Color c) { text_color_ = Rgb(c, "rg"); }

void PdfFile::SetFillColor(Color c) {
  if (measure_only_) return;
  std::string op = Rgb(c, "rg");
  if (op != fill_) Content() += op + "\n";
  fill_ = op;
}

void PdfFile::SetStrokeColor(Color c) {
  if (!measure_only_) Content() += Rgb(c, "RG") + "\n";
}

void PdfFile::SetLineWidth(double w) {
  if (!measure_only_) Content() += PdfNumber(w) + " w\n";
}

void PdfFile::Text(double x, double top, std::string_view text) {
  if (measure_only_) return;
  PdfFont& font = fonts_[size_t(face_)];
  std::string glyphs = font.Encode(text);
  if (glyphs.size() <= 2) return;  // nothing to draw
  // Centres the span between ascent and descent on the middle of a line one font size high. With
  // size 10, ascent 900 and descent -200, the baseline lies 5 + 3.5 = 8.5 below the top.
  double baseline = top + size_ / 2 + size_ * (font.ascent() + font.descent()) / 2000;
  std::string& c = Content();
  c += "BT\n";
  if (text_color_ != fill_) c += text_color_ + "\n";
  // The colour stays in force after the text ends, so it is recorded for the next SetFillColor to
  // compare with.
  fill_ = text_color_;
  c += "/" + std::string(kFaceNames[size_t(face_)]) + " " + PdfNumber(size_) + " Tf\n";
  c += "1 0 0 1 " + PdfNumber(x) + " " + PdfNumber(Up(baseline)) + " Tm\n";
  c += glyphs + " Tj\nET\n";
}

void PdfFile::FillRect(double x, double y, double w, double h) {
  if (measure_only_) return;
  // The "re" operator starts at the lower-left corner, so the bottom edge y + h is converted and
  // not the top edge y.
  Content() += PdfNumber(x) + " " + PdfNumber(Up(y + h)) + " " + PdfNumber(w) + " " + PdfNumber(h) +
               " re f\n";
}

void PdfFile::StrokeRect(double x, double y, double w, double h) {
  if (measure_only_) return;
  Content() += PdfNumber(x) + " " + PdfNumber(Up(y + h)) + " " + PdfNumber(w) + " " + PdfNumber(h) +
               " re S\n";
}

void PdfFile::Line(double x1, double y1, double x2, double y2) {
  if (measure_only_) return;
  Content() += PdfNumber(x1) + " " + PdfNumber(Up(y1)) + " m " + PdfNumber(x2) + " " +
               PdfNumber(Up(y2)) + " l S\n";
}

base::Status PdfFile::Image(const Picture& picture, double x, double y, double w, double h) {
  // Returns before the picture is read, so a measuring pass does not report a broken picture; only
  // the real pass does.
  if (measure_only_) return {};
  // Pictures with equal data share one stored image, however often they are drawn. The index is
  // reserved before reading and equals the position that push_back fills below.
  auto [it, fresh] = image_index_.try_emplace(picture.data, images_.size());
  if (fresh) {
    base::Result<PdfImage> image = PdfImage::Read(picture);
    if (!image) {
      // Without this a second call with the same data would find an index that has no image behind
      // it.
      image_index_.erase(it);
      return base::Fail(image.error());
    }
    images_.push_back(std::move(*image));
  }
  // An image fills the unit square, so the matrix scales it to w by h and moves it to its
  // lower-left corner. The q and Q pair keeps that matrix from affecting later drawing. Names
  // count from 1, so index 0 is /I1.
  Content() += "q " + PdfNumber(w) + " 0 0 " + PdfNumber(h) + " " + PdfNumber(x) + " " +
               PdfNumber(Up(y + h)) + " cm /I" + std::to_string(it->second + 1) + " Do Q\n";
  return {};
}

base::Result<std::string> PdfFile::Bytes(const PdfInfo& info) {
  if (measure_only_) return base::Fail("pdf: a measure-only file has no bytes");
  // 1 catalog, 2 page tree, 3 info, 4 resources, then pages, fonts and images.
  std::vector<std::string> objects(4);
  auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
  int next = 5;
  std::string kids;
  for (const std::string& content : pages_) {
    // Each page takes two numbers in a row, the first page 5 and 6. Objects must be pushed in the
    // order of their numbers, because the cross-reference table below derives each number from the
    // position.
    int page = next++, stream = next++;
    kids += ref(page) + " ";
    objects.push_back(PdfObject(page, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                                          PdfNumber(width_) + " " + PdfNumber(height_) +
                                          "] /Resources 4 0 R /Contents " + ref(stream) + ">>"));
    objects.push_back(PdfStream(stream, "", content));
  }
  std::string font_dict;
  for (size_t i = 0; i < fonts_.size(); ++i) {
    // Faces that no text has used are left out of the file and of the font dictionary.
    if (!fonts_[i].used()) continue;
    base::Result<std::vector<std::string>> objs = fonts_[i].Objects(next);
    if (!objs) return base::Fail(objs.error());
    font_dict += "/" + std::string(kFaceNames[i]) + " " + ref(next) + " ";
    next += int(objs->size());
    for (std::string& o : *objs) objects.push_back(std::move(o));
  }
  std::string image_dict;
  for (size_t i = 0; i < images_.size(); ++i) {
    std::vector<std::string> objs = images_[i].Objects(next);
    image_dict += "/I" + std::to_string(i + 1) + " " + ref(next) + " ";
    next += int(objs.size());
    for (std::string& o : objs) objects.push_back(std::move(o));
  }
  // The four reserved objects are filled last, since they need the page references and the font
  // and image names gathered above.
  objects[0] = PdfObject(1, "<</Type /Catalog /Pages 2 0 R>>");
  objects[1] = PdfObject(
      2, "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + ">>");
  objects[2] =
      PdfObject(3, "<</Title " + PdfText(info.title) + " /Creator (Ostrel) /CreationDate (" +
                       PdfDate(info.created) + ")>>");
  objects[3] = PdfObject(4, "<</ProcSet [/PDF /Text /ImageB /ImageC] /Font <<" + font_dict +
                                ">> /XObject <<" + image_dict + ">>>>");

  // The four bytes above 127 in the comment line tell transfer programs that the file is binary.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  size_t xref = out.size();
  // The count is one more than the objects because entry 0 is the head of the free list and has no
  // object.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[24];
    // Every entry must be exactly 20 bytes, which the padded offset and the space before the line
    // feed ensure; readers find entry n by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<</Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R /Info 3 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace ostrel::document
