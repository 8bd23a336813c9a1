// PdfFile: the PDF a writer draws on, in points with y measured down from the page top: text
// cells in the program's five faces (embedded as subsets), filled and stroked rectangles,
// lines and pictures on pages of one size, compiled into bytes at the end. A measure-only
// file lays out the same way (fonts, sizes, page breaks) and draws nothing, for trial layouts.
//
//   auto pdf = PdfFile::Create(595, 842, false);
//   pdf->SetFont(PdfFace::kBold, 24);
//   pdf->SetTextColor(kDefaultAccent);
//   pdf->Text(56.7, 56.7, "Report");
//   auto bytes = pdf->Bytes({.title = "Report", .created = now});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "document/colors.h"
#include "document/pdf_font.h"
#include "document/pdf_image.h"
#include "document/picture.h"

namespace ostrel::document {

// The faces in the order of kFaceNames.
enum class PdfFace { kRegular = 0, kBold = 1, kItalic = 2, kBoldItalic = 3, kMono = 4 };

struct PdfInfo {
  std::string title;
  std::chrono::system_clock::time_point created;
};

class PdfFile {
 public:
  // A file with its first page.
  static base::Result<std::unique_ptr<PdfFile>> Create(double width, double height,
                                                       bool measure_only);

  double page_width() const { return width_; }
  double page_height() const { return height_; }
  int pages() const { return int(pages_.size()); }
  void AddPage();

  void SetFont(PdfFace face, double size);
  // The width of the text in the current face and size.
  double Measure(std::string_view text) const;
  double Measure(char32_t rune) const;
  void SetTextColor(Color c);
  void SetFillColor(Color c);
  void SetStrokeColor(Color c);
  void SetLineWidth(double w);

  // A text cell one font size high whose top-left corner is (x, top). The face's box from
  // descent to ascent is centred in the cell, so a cell centred in a band centres its text.
  void Text(double x, double top, std::string_view text);
  void FillRect(double x, double y, double w, double h);
  void StrokeRect(double x, double y, double w, double h);
  void Line(double x1, double y1, double x2, double y2);
  // The picture with its top-left corner at (x, y); the bad_image refusal when it cannot be
  // read. The same picture placed again is embedded once.
  base::Status Image(const Picture& picture, double x, double y, double w, double h);

  base::Result<std::string> Bytes(const PdfInfo& info);

 private:
  PdfFile(double width, double height, bool measure_only)
      : width_(width), height_(height), measure_only_(measure_only) {}
  std::string& Content() { return pages_.back(); }
  // y measured up from the page bottom, as PDF counts it.
  double Up(double y) const { return height_ - y; }

  double width_, height_;
  bool measure_only_;
  std::vector<PdfFont> fonts_;
  std::vector<std::string> pages_;  // content streams
  PdfFace face_ = PdfFace::kRegular;
  double size_ = 10;
  std::string text_color_ = "0 0 0 rg";
  std::vector<PdfImage> images_;
  std::map<std::string, size_t> image_index_;  // by the picture's bytes
  std::string fill_;  // the nonstroking colour last set in the page's content
};

}  // namespace ostrel::document
