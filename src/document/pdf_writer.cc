/*
 * Lays blocks out down the page along one shared cursor, y. Write picks a helper by block kind;
 * the helper reserves height with Room, which may start a page and reset y, then draws at y and
 * moves it down. Text is measured with whatever font is current on the PdfFile, so a font has to
 * be set before Measure or WrapWord is called. RenderPdf drives it all: logo, title, blocks, then
 * the finished bytes.
 */
#include "document/pdf_writer.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::document {

namespace {

// Sizes in points at scale 1, indexed by heading level minus one.
constexpr double kHeadingSizes[6] = {20, 16, 13.5, 12, 11, 10.5};
constexpr double kBodySize = 10.5, kCodeSize = 9, kTableSize = 9.5;
constexpr double kBlockGap = 6, kIndentStep = 16, kCellPadding = 4, kLineHeight = 1.4;

bool AllSpace(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (!base::IsSpace(r.rune)) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// Drops the trailing pieces that are empty once white space is removed.
void Trim(PdfLine& line) {
  while (!line.empty() && AllSpace(line.back().text)) line.pop_back();
}

// Mono wins over the other flags, so bold or italic code is set in the one mono face.
PdfFace FaceOf(const Run& style) {
  if (style.mono) return PdfFace::kMono;
  if (style.bold && style.italic) return PdfFace::kBoldItalic;
  if (style.bold) return PdfFace::kBold;
  if (style.italic) return PdfFace::kItalic;
  return PdfFace::kRegular;
}

}  // namespace

// The words are views into the text, which must outlive them.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  bool space = false;
  for (size_t at = 0; at < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(at));
    bool s = base::IsSpace(r.rune);
    // The first test keeps a leading space from yielding an empty word, since the flag starts out
    // as false.
    if (at > start && s != space) {
      words.push_back(text.substr(start, at - start));
      start = at;
    }
    space = s;
    at += r.size;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// pdf_ is declared before width_ and so is initialized first; width_ must read the page from the
// member, as the parameter has been moved from. On A4 the width is 595 - 2 * 56.7 = 481.6.
PdfWriter::PdfWriter(std::unique_ptr<PdfFile> pdf, double margin, const Appearance& look)
    : pdf_(std::move(pdf)), margin_(margin), width_(pdf_->page_width() - 2 * margin), look_(look) {
  y = margin;
}

base::Result<PdfWriter> PdfWriter::Create(double page_width, double page_height, double margin,
                                          const Appearance& look, bool measure_only) {
  auto pdf = PdfFile::Create(page_width, page_height, measure_only);
  if (!pdf) return base::Fail(pdf.error());
  return PdfWriter(std::move(*pdf), margin, look);
}

// Call this before reading y to draw, because a break moves y back to the top margin. On A4 the
// lowest usable y is 842 - 56.7 = 785.3. One call adds at most one page.
void PdfWriter::Room(double height) {
  if (y + height <= pdf_->page_height() - margin_) return;
  pdf_->AddPage();
  y = margin_;
  ++breaks;
}

void PdfWriter::SetFont(const Run& style, double size, Color color) {
  pdf_->SetFont(FaceOf(style), size);
  pdf_->SetTextColor(color);
}

base::Status PdfWriter::Write(const Block& block) {
  // The indent moves the left edge and narrows the width by the same amount, so the right edge
  // stays put.
  double x = margin_ + block.indent * Sz(kIndentStep);
  double width = width_ - block.indent * Sz(kIndentStep);
  Color color = block.quote ? kMutedColor : kTextColor;
  double gap = Sz(kBlockGap);
  switch (block.kind) {
    case BlockKind::kHeading: {
      // Comes on top of the gap left by the block before, so a heading has 12 points above it at
      // scale 1.
      y += gap;
      if (block.level <= 2 && !block.quote) color = look_.accent;
      // Keeps the index into kHeadingSizes within 0 to 5 whatever level the block carries.
      int level = std::clamp(block.level, 1, 6);
      Paragraph(Bolded(block.runs), x, width, Sz(kHeadingSizes[level - 1]), color);
      break;
    }
    case BlockKind::kListItem:
      ListItem(x, width, block, color);
      break;
    case BlockKind::kCode:
      Code(block.lines, x, width);
      break;
    case BlockKind::kRule:
      // The line runs through the middle of the reserved band; the common gap below the switch is
      // added after it.
      Room(2 * gap);
      pdf_->SetStrokeColor(kLineColor);
      pdf_->SetLineWidth(0.5);
      pdf_->Line(x, y + gap, x + width, y + gap);
      y += 2 * gap;
      break;
    case BlockKind::kTable:
      Table(block.rows, x, width);
      break;
    case BlockKind::kChart:
      if (auto s = Chart(x, width, block); !s) return s;
      break;
    case BlockKind::kImage:
      if (block.picture) {
        if (auto s = Image(*block.picture, x, width); !s) return s;
      }
      break;
    default:
      Paragraph(block.runs, x, width, Sz(kBodySize), color);
  }
  y += gap;
  return {};
}

void PdfWriter::Paragraph(const std::vector<Run>& runs, double x, double width, double size,
                          Color color) {
  // Room is asked for line by line, so a paragraph may split across pages. Empty runs still take
  // one line of height.
  for (const PdfLine& line : Wrap(runs, width, size)) {
    Room(kLineHeight * size);
    WriteLine(line, x, y, size, color);
    y += kLineHeight * size;
  }
}

// Faces can change within a line, so the font is set for each piece. x advances by the widths Wrap
// stored, so size must be the one given to Wrap.
void PdfWriter::WriteLine(const PdfLine& line, double x, double top, double size, Color color) {
  for (const Piece& piece : line) {
    SetFont(piece.style, size, color);
    pdf_->Text(x, top, piece.text);
    x += piece.width;
  }
}

// Greedy line filling. Changes the current font as it measures and leaves the last run's face set,
// so callers set their own font before drawing.
std::vector<PdfLine> PdfWriter::Wrap(const std::vector<Run>& runs, double width, double size) {
  std::vector<PdfLine> lines;
  PdfLine line;
  double line_width = 0;
  auto end_line = [&] {
    Trim(line);
    lines.push_back(std::move(line));
    line.clear();
    line_width = 0;
  };
  for (const Run& run : runs) {
    // Only a run that is exactly one newline forces a break.
    if (run.text == "\n") {
      end_line();
      continue;
    }
    pdf_->SetFont(FaceOf(run), size);
    for (std::string_view word : SplitWords(run.text)) {
      double w = pdf_->Measure(word);
      bool space = AllSpace(word);
      // No line starts with white space; Trim takes it off the end.
      if (space && line.empty()) continue;
      // White space that does not fit stays on the line, to be trimmed there: "aaaa bb" at width
      // 30 becomes "aaaa" and "bb".
      if (!space && !line.empty() && line_width + w > width) end_line();
      std::vector<std::string> parts;
      if (w > width) {
        parts = WrapWord(word, width);
      } else {
        parts.emplace_back(word);
      }
      for (size_t i = 0; i < parts.size(); ++i) {
        // The last part's line stays open, so the text after a cut word continues beside it.
        if (i > 0) end_line();
        double pw = parts.size() == 1 ? w : pdf_->Measure(parts[i]);
        line.push_back(Piece{std::move(parts[i]), run, pw});
        line_width += pw;
      }
    }
  }
  // A break at the end adds no extra line, while no runs at all give one empty line.
  if (!line.empty() || lines.empty()) end_line();
  return lines;
}

std::vector<std::string> PdfWriter::WrapWord(std::string_view text, double width) {
  std::vector<std::string> parts;
  std::string part;
  double part_width = 0;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    double w = pdf_->Measure(r.rune);
    // The second test ensures progress when even one character is too wide: "WW" at width 1 gives
    // "W" and "W".
    if (part_width + w > width && !part.empty()) {
      parts.push_back(std::move(part));
      part.clear();
      part_width = 0;
    }
    part.append(text.substr(0, r.size));
    part_width += w;
    text.remove_prefix(r.size);
  }
  // Also reached for empty text, so a blank line of code still gets its band.
  parts.push_back(std::move(part));
  return parts;
}

void PdfWriter::ListItem(double x, double width, const Block& block, Color color) {
  double size = Sz(kBodySize);
  // Reserves the first text line before the marker is drawn. Paragraph then asks for the same
  // height at the same y and does not break, which keeps marker and text on one page.
  Room(kLineHeight * size);
  std::string marker = block.Marker();
  SetFont(Run{.bold = true}, size, block.quote ? color : look_.accent);
  double marker_width = pdf_->Measure(marker);
  // Right-aligned, so markers of different widths end 4 points left of the text.
  pdf_->Text(x - marker_width - 4, y, marker);
  Paragraph(block.runs, x, width, size, color);
}

void PdfWriter::Code(const std::vector<std::string>& lines, double x, double width) {
  double s = Sz(kCodeSize), pad = Sz(kCellPadding), h = kLineHeight * s;
  Run mono{.mono = true};
  for (const std::string& raw : lines) {
    std::string line;
    for (char c : raw) {
      if (c == '\t') {
        line += "    ";
      } else {
        line += c;
      }
    }
    // WrapWord measures with the current font, so this has to precede it.
    SetFont(mono, s, kTextColor);
    for (const std::string& part : WrapWord(line, width - 2 * pad)) {
      Room(h);
      pdf_->SetFillColor(kFillColor);
      pdf_->FillRect(x, y, width, h);
      SetFont(mono, s, kTextColor);
      pdf_->Text(x + pad, y + (h - s) / 2, part);
      y += h;
    }
  }
}

std::vector<double> PdfWriter::ColumnWidths(const std::vector<Row>& rows, size_t columns,
                                            double width) {
  // Bold for all rows, since the header is drawn in bold; a column's natural width is its widest
  // cell plus padding on both sides.
  pdf_->SetFont(PdfFace::kBold, Sz(kTableSize));
  std::vector<double> natural(columns, 0);
  for (const Row& row : rows) {
    for (size_t c = 0; c < columns && c < row.size(); ++c) {
      natural[c] = std::max(natural[c], pdf_->Measure(PlainText(row[c])) + 2 * Sz(kCellPadding));
    }
  }
  double total = 0;
  for (double n : natural) total += n;
  std::vector<double> widths(columns);
  if (width >= total) {
    for (size_t c = 0; c < columns; ++c) widths[c] = natural[c] * width / total;
    return widths;
  }
  double sum = 0;
  for (size_t c = 0; c < columns; ++c) {
    // Too wide: shrink in proportion, but with a floor of a third of an equal share. Naturals 880,
    // 10 and 10 in width 90 give 88, 10 and 10; these sum to 108 and are scaled to about 73.3, 8.3
    // and 8.3.
    widths[c] = std::max(width / double(columns) / 3, natural[c] * width / total);
    sum += widths[c];
  }
  for (double& w : widths) w *= width / sum;
  return widths;
}

// The first row fixes the column count: shorter rows are filled with empty cells and extra cells
// are not drawn.
void PdfWriter::Table(const std::vector<Row>& rows, double x, double width) {
  if (rows.empty() || rows[0].empty()) return;
  size_t columns = rows[0].size();
  std::vector<double> widths = ColumnWidths(rows, columns, width);
  double size = Sz(kTableSize), pad = Sz(kCellPadding), lh = kLineHeight * size;
  for (size_t r = 0; r < rows.size(); ++r) {
    bool header = r == 0;
    std::vector<std::vector<PdfLine>> cells(columns);
    size_t lines = 1;
    for (size_t c = 0; c < columns; ++c) {
      std::vector<Run> runs = c < rows[r].size() ? rows[r][c] : std::vector<Run>{};
      // Made bold before wrapping, so the header is measured in the face it is drawn in.
      cells[c] = Wrap(header ? Bolded(runs) : runs, widths[c] - 2 * pad, size);
      lines = std::max(lines, cells[c].size());
    }
    double height = double(lines) * lh + 2 * pad;
    // Reserved for the tallest cell before anything is drawn, so a row moves to the next page as a
    // whole. One line at scale 1 takes 9.5 * 1.4 + 8 = 21.3 points.
    Room(height);
    double cx = x;
    for (size_t c = 0; c < columns; ++c) {
      if (header) {
        // Fill, border, then text: later drawing covers earlier.
        pdf_->SetFillColor(look_.HeaderFill());
        pdf_->FillRect(cx, y, widths[c], height);
      }
      pdf_->SetStrokeColor(kLineColor);
      pdf_->SetLineWidth(0.5);
      pdf_->StrokeRect(cx, y, widths[c], height);
      for (size_t n = 0; n < cells[c].size(); ++n) {
        WriteLine(cells[c][n], cx + pad, y + pad + double(n) * lh, size, kTextColor);
      }
      cx += widths[c];
    }
    y += height;
  }
}

base::Status PdfWriter::Chart(double x, double width, const Block& block) {
  if (!block.picture) return {};
  double w = width, h = width / 2;
  double room = pdf_->page_height() - margin_ - y;
  // On slides a chart shrinks into the space left if that exceeds a third of the page. With width
  // 800 and 300 points left, it becomes 600 by 300, shifted right by 100.
  if (slides && h > room && room > pdf_->page_height() / 3) {
    h = room;
    w = 2 * room;
    x += (width - w) / 2;
  }
  Room(h);
  auto placed = Place(*block.picture, x, y, w, h);
  if (!placed) return base::Fail(placed.error());
  y += h;
  return {};
}

base::Status PdfWriter::Image(const Picture& picture, double x, double width) {
  double page = pdf_->page_height();
  double room = page - margin_ - y;
  // Slides may use all the space left when it is over a fifth of the page; otherwise the cap is
  // 0.45 of the page, 378.9 points on A4.
  double max_height = slides && room > page / 5 ? room : 0.45 * page;
  // 0.75 points per pixel is 96 pixels per inch, and pictures are not enlarged beyond it: 400 by
  // 300 pixels become 300 by 225 points.
  double w = std::min(width, 0.75 * picture.width);
  double h = w * picture.Ratio();
  if (h > max_height) {
    h = max_height;
    w = h / picture.Ratio();
  }
  Room(h);
  auto placed = Place(picture, x + (width - w) / 2, y, w, h);
  if (!placed) return base::Fail(placed.error());
  y += h;
  return {};
}

// Neither reserves room nor moves y; both are left to the caller.
base::Result<std::pair<double, double>> PdfWriter::Place(const Picture& picture, double x,
                                                         double top, double max_width,
                                                         double max_height) {
  auto [w, h] = picture.Fitted(max_width, max_height);
  if (auto s = pdf_->Image(picture, x, top, w, h); !s) return base::Fail(s.error());
  return std::pair{w, h};
}

base::Result<std::string> RenderPdf(std::string_view title, const std::vector<Block>& blocks,
                                    std::chrono::system_clock::time_point created,
                                    const Appearance& look) {
  base::Result<PdfWriter> w = PdfWriter::Create(kA4Width, kA4Height, kA4Margin, look);
  if (!w) return base::Fail(w.error());
  if (look.logo) {
    auto placed = w->Place(*look.logo, w->margin(), w->y, 140, 28);
    if (!placed) return base::Fail(placed.error());
    // Advances by the drawn height, which can be less than the 28-point box.
    w->y += placed->second + 18;
  }
  if (!title.empty()) {
    w->Paragraph({Run{.text = std::string(title), .bold = true}}, w->margin(), w->width(), 24,
                 look.accent);
    w->y += 6;
    w->pdf().SetFillColor(look.accent);
    w->pdf().FillRect(w->margin(), w->y, 36, 2.5);
    // Counted from the top of the rule, not its bottom. With a one-line title and no logo, blocks
    // start at 56.7 + 33.6 + 6 + 18 = 114.3.
    w->y += 18;
  }
  for (const Block& block : blocks) {
    // The first block that fails ends the render, and no partial file is returned.
    if (auto s = w->Write(block); !s) return base::Fail(s.error());
  }
  return w->Bytes(PdfInfo{.title = std::string(title), .created = created});
}

}  // namespace ostrel::document
