// PdfWriter: the block layout of PDF pages. It flows blocks from page to page on a PdfFile
// (wrapping, page breaks, sizes and colours are decided here) and serves both the A4 pages of a
// document and the bodies of slides, where every size inside blocks follows `scale`.
//
//   auto bytes = RenderPdf(prepared.title, prepared.blocks, document.created, prepared.look);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "document/blocks.h"
#include "document/pdf_file.h"
#include "document/prepare.h"

namespace ostrel::document {

inline constexpr double kA4Width = 595, kA4Height = 842, kA4Margin = 56.7;

// One measured piece of a laid-out line; its style's bold, italic and mono flags pick the face.
struct Piece {
  std::string text;
  Run style;
  double width = 0;
};
using PdfLine = std::vector<Piece>;

class PdfWriter {
 public:
  // A writer on a new file of that page size with its first page; y starts at the margin.
  static base::Result<PdfWriter> Create(double page_width, double page_height, double margin,
                                        const Appearance& look, bool measure_only = false);

  // Makes sure that `height` more points fit on the page, or starts a new one.
  void Room(double height);
  base::Status Write(const Block& block);
  void Paragraph(const std::vector<Run>& runs, double x, double width, double size, Color color);
  void WriteLine(const PdfLine& line, double x, double y, double size, Color color);
  std::vector<PdfLine> Wrap(const std::vector<Run>& runs, double width, double size);
  // The text cut by characters into parts no wider than `width` (a part has at least one).
  std::vector<std::string> WrapWord(std::string_view text, double width);
  // Places the picture fitted into the box with its top-left corner at (x, y); returns the
  // drawn size.
  base::Result<std::pair<double, double>> Place(const Picture& picture, double x, double y,
                                                double max_width, double max_height);
  void SetFont(const Run& style, double size, Color color);
  base::Result<std::string> Bytes(const PdfInfo& info) { return pdf_->Bytes(info); }

  PdfFile& pdf() { return *pdf_; }
  double margin() const { return margin_; }
  double width() const { return width_; }
  const Appearance& look() const { return look_; }

  double y = 0;
  bool slides = false;
  double scale = 1;
  int breaks = 0;

 private:
  PdfWriter(std::unique_ptr<PdfFile> pdf, double margin, const Appearance& look);
  double Sz(double v) const { return v * scale; }
  void ListItem(double x, double width, const Block& block, Color color);
  void Code(const std::vector<std::string>& lines, double x, double width);
  void Table(const std::vector<Row>& rows, double x, double width);
  std::vector<double> ColumnWidths(const std::vector<Row>& rows, size_t columns, double width);
  base::Status Chart(double x, double width, const Block& block);
  base::Status Image(const Picture& picture, double x, double width);

  std::unique_ptr<PdfFile> pdf_;
  double margin_, width_;
  Appearance look_;
};

// The splitting of a text into maximal runs of white space and of other characters.
std::vector<std::string_view> SplitWords(std::string_view text);

// A4 pages: the logo, the title over an accent rule, then every block.
base::Result<std::string> RenderPdf(std::string_view title, const std::vector<Block>& blocks,
                                    std::chrono::system_clock::time_point created,
                                    const Appearance& look);

}  // namespace ostrel::document
