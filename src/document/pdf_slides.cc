/*
 * Lays a deck out on slide pages with one PdfWriter, whose y and scale carry the state from step
 * to step. RenderSlidesPdf goes through the slides in order and gives each to Cover or WriteSlide.
 * WriteSlide draws the fixed parts first, then asks FitScale for the body's scale and writes the
 * blocks with it.
 */
#include "document/pdf_slides.h"

#include "document/pdf_writer.h"
#include "document/slides.h"

namespace ostrel::document {

namespace {

// In falling order: FitScale takes the first that fits and falls back on the last.
constexpr double kSlideScales[] = {1, 0.9, 0.8, 0.7, 0.62};
constexpr double kCoverBand = 10, kSlideBand = 5, kTitleTop = 20, kTitleSize = 20;
constexpr double kLogoW = 70, kLogoH = 14;

base::Status Cover(PdfWriter& w, const Slide& slide) {
  PdfFile& pdf = w.pdf();
  pdf.SetFillColor(w.look().accent);
  pdf.FillRect(0, 0, kCoverBand, pdf.page_height());
  if (w.look().logo) {
    auto placed = w.Place(*w.look().logo, 24, 24, 140, 30);
    if (!placed) return base::Fail(placed.error());
  }
  w.y = 0.42 * pdf.page_height();
  w.Paragraph(Bolded(slide.title), w.margin(), w.width(), 28, kTextColor);
  pdf.SetFillColor(w.look().accent);
  // The rule covers 6 to 9 points below the title and the body starts at 18, leaving 9 points
  // between them.
  pdf.FillRect(w.margin(), w.y + 6, 48, 3);
  w.y += 18;
  for (const Block& b : slide.body) {
    w.Paragraph(b.runs, w.margin(), w.width(), 11.5, kMutedColor);
    w.y += 3;
  }
  return {};
}

base::Status WriteSlide(PdfWriter& w, const Slide& slide, int number) {
  PdfFile& pdf = w.pdf();
  pdf.SetFillColor(w.look().accent);
  pdf.FillRect(0, 0, kSlideBand, pdf.page_height());
  double title_width = w.width();
  if (const auto& logo = w.look().logo) {
    // Ratio is height over width. A 200 x 100 logo would be 35 high at the full 70, over the limit
    // of 14, so it is drawn 14 / 0.5 = 28 wide and the title gives up 28 + 12 = 40.
    double drawn = kLogoW * logo->Ratio() > kLogoH ? kLogoH / logo->Ratio() : kLogoW;
    auto placed = w.Place(*logo, pdf.page_width() - w.margin() - drawn, kTitleTop, kLogoW, kLogoH);
    if (!placed) return base::Fail(placed.error());
    title_width -= drawn + 12;
  }
  std::string label = std::to_string(number);
  // Measure uses the current font, so it is set before the label is right-aligned. The number is
  // drawn before the body, which may flow onto further pages.
  w.SetFont(Run{}, 7, kMutedColor);
  pdf.Text(pdf.page_width() - w.margin() - pdf.Measure(label), pdf.page_height() - 16, label);
  w.y = kTitleTop;
  if (!slide.title.empty()) {
    w.Paragraph(Bolded(slide.title), w.margin(), title_width, kTitleSize, w.look().accent);
    w.y += 9;
  }
  // Needs w.y below the finished title, since the trial starts from there.
  base::Result<double> scale = FitScale(slide.body, w.y, w.look());
  if (!scale) return base::Fail(scale.error());
  w.scale = *scale;
  base::Status status;
  for (const Block& b : slide.body) {
    status = w.Write(b);
    // Leaves the loop without returning, so the scale is reset on failure too and the next title
    // is not shrunk.
    if (!status) break;
  }
  w.scale = 1;
  return status;
}

}  // namespace

// Each scale gets a fresh measure-only writer with the real one's page size, margin, look and
// slides setting; any difference would make the trial break pages elsewhere than the real layout.
// No blocks means no break, so the answer is 1.
base::Result<double> FitScale(const std::vector<Block>& blocks, double top,
                              const Appearance& look) {
  for (double scale : kSlideScales) {
    auto trial = PdfWriter::Create(kSlidePageWidth, kSlidePageHeight, kSlideMarginPdf, look, true);
    if (!trial) return base::Fail(trial.error());
    trial->slides = true;
    trial->scale = scale;
    trial->y = top;
    for (const Block& b : blocks) {
      if (auto s = trial->Write(b); !s) return base::Fail(s.error());
    }
    if (trial->breaks == 0) return scale;
  }
  return kSlideScales[std::size(kSlideScales) - 1];
}

base::Result<std::string> RenderSlidesPdf(std::string_view title, const std::vector<Block>& blocks,
                                          std::chrono::system_clock::time_point created,
                                          const Appearance& look) {
  auto w = PdfWriter::Create(kSlidePageWidth, kSlidePageHeight, kSlideMarginPdf, look);
  if (!w) return base::Fail(w.error());
  w->slides = true;
  std::vector<Slide> deck = Slides(title, blocks);
  for (size_t k = 1; k <= deck.size(); ++k) {
    // Create has already made the first page. The number passed on is the place in the deck, so
    // the slide after a cover is 2, whatever pages earlier bodies flowed onto.
    if (k > 1) w->pdf().AddPage();
    const Slide& slide = deck[k - 1];
    base::Status s = slide.cover ? Cover(*w, slide) : WriteSlide(*w, slide, int(k));
    if (!s) return base::Fail(s.error());
  }
  return w->Bytes(PdfInfo{.title = std::string(title), .created = created});
}

}  // namespace ostrel::document
