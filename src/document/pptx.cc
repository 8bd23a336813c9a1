/*
 * Builds the bytes of a .pptx package by joining XML strings. RenderPptx gets the deck from
 * Slides, gives each slide a new SlideWriter and wraps the collected shapes into a slide part with
 * its relationships. The writer works from top to bottom, each item returning the height it used,
 * and lists the pictures it draws. That list ties the two together: a shape names its picture by
 * position, and RenderPptx numbers the relationships in the same order. The slides are written
 * before the parts that have to list them, though the fixed parts come first in the package.
 */
#include "document/pptx.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "document/ooxml.h"
#include "document/slides.h"
#include "document/zip.h"

namespace ostrel::document {

namespace {

// Lengths are in EMU, the unit of DrawingML: 914400 to the inch, 12700 to the point. The slide is
// 13.333 by 7.5 inches and the margin 0.6 inch. Some XML and sums below repeat the slide size and
// margin as plain digits, so a change here has to be made there too.
constexpr int64_t kSlideWidth = 12192000, kSlideHeight = 6858000, kSlideMargin = 548640;
constexpr int64_t kSlideTitleY = 365760, kSlideTitleH = 868680;
constexpr int64_t kSlideBandW = 127000, kSlideCoverBandW = 254000;
// The box a logo is fitted into on ordinary slides; the cover doubles both sides.
constexpr int64_t kSlideLogoMaxW = 1778000, kSlideLogoMaxH = 355600;

// Begins with a space so that it can follow an element name directly.
constexpr std::string_view kNamespaces =
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
constexpr std::string_view kRelTypes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// The group properties every shape tree must begin with. They use up id 1, which is why
// SlideWriter::Id starts at 2.
constexpr std::string_view kTreeHeader =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/>"
    "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/></a:xfrm></p:grpSpPr>";
// Spacing is given in hundredths of a point, so 600 is 6 points.
constexpr std::string_view kSpaceBefore = "<a:spcBef><a:spcPts val=\"600\"/></a:spcBef>";

std::string N(int64_t v) { return std::to_string(v); }

// The type is just the last word of the URI, such as "slide", and is appended to kRelTypes.
// Nothing is escaped, so the arguments must already be fit for an XML attribute.
std::string Rel(std::string_view id, std::string_view type, std::string_view target) {
  return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(kRelTypes) +
         std::string(type) + "\" Target=\"" + std::string(target) + "\"/>";
}

// Part names start with a slash here, unlike the entry names handed to WriteZip. The type is the
// rest of the content type after "application/vnd.".
std::string Override(std::string_view part, std::string_view type) {
  return "<Override PartName=\"" + std::string(part) + "\" ContentType=\"application/vnd." +
         std::string(type) + "\"/>";
}

std::string Xfrm(int64_t x, int64_t y, int64_t w, int64_t h) {
  return "<a:xfrm><a:off x=\"" + N(x) + "\" y=\"" + N(y) + "\"/><a:ext cx=\"" + N(w) + "\" cy=\"" +
         N(h) + "\"/></a:xfrm>";
}

std::string Srgb(Color c) { return "<a:srgbClr val=\"" + HexColor(c) + "\"/>"; }

// Writes the runs without the paragraph element around them, so a caller can put paragraph
// properties in front. A muted run takes kMutedColor whatever colour is passed.
std::string ColoredRuns(const std::vector<Run>& runs, Color color, double size) {
  std::string out;
  // Font sizes are whole hundredths of a point: 14 becomes 1400, and any finer fraction is cut
  // off.
  std::string sz = N(int64_t(std::trunc(size * 100)));
  for (const Run& r : runs) {
    // A line break is a run whose whole text is one newline. A newline inside longer text does not
    // count as one.
    if (r.text == "\n") {
      out += "<a:br/>";
      continue;
    }
    std::string_view face = r.mono ? "Consolas" : "Calibri";
    out += "<a:r><a:rPr sz=\"" + sz + "\" b=\"" + (r.bold ? "1" : "0") + "\" i=\"" +
           (r.italic ? "1" : "0") + "\" dirty=\"0\"><a:solidFill>" +
           Srgb(r.muted ? kMutedColor : color) + "</a:solidFill><a:latin typeface=\"" +
           std::string(face) + "\"/><a:cs typeface=\"" + std::string(face) + "\"/></a:rPr><a:t>";
    AppendEscapedXml(out, r.text);
    out += "</a:t></a:r>";
  }
  return out;
}

std::string TextRuns(const std::vector<Run>& runs, double size) {
  return ColoredRuns(runs, kTextColor, size);
}

// Draws one block as one paragraph, sized relative to the body size s: at 20 points a heading gets
// 22 and code 18. Item takes the height of the box from TextHeight, so a size or spacing changed
// here has to be checked against that estimate.
std::string SlideParagraph(const Block& b, double s) {
  // Indents 0 and 1 both give no margin and each further level adds 342900, so indent 3 gives
  // 685800.
  int64_t m = int64_t(std::max(b.indent - 1, 0)) * 342900;
  std::string out = "<a:p>";
  switch (b.kind) {
    case BlockKind::kHeading:
      out += "<a:pPr>" + std::string(kSpaceBefore) + "<a:buNone/></a:pPr>" +
             TextRuns(Bolded(b.runs), s + 2);
      break;
    // Number 0 marks a bulleted item. Any other number is written as startAt on the item itself,
    // so a list that begins at 3 shows 3.
    case BlockKind::kListItem:
      // The text sits one step to the right of the block's margin, and the negative indent hangs
      // the bullet in that space. Indent 1 gives marL 342900 and indent 2 gives 685800.
      out += "<a:pPr marL=\"" + N(m + 342900) + "\" indent=\"-285750\">" +
             std::string(kSpaceBefore) +
             (b.number == 0 ? "<a:buFont typeface=\"Arial\"/><a:buChar char=\"•\"/>"
                            : "<a:buFont typeface=\"+mj-lt\"/><a:buAutoNum type=\"arabicPeriod\" "
                              "startAt=\"" +
                                  N(b.number) + "\"/>") +
             "</a:pPr>" + TextRuns(b.runs, s);
      break;
    case BlockKind::kCode:
      // Code keeps its text in lines rather than runs, so it has to pass through CodeRuns first.
      out += "<a:pPr>" + std::string(kSpaceBefore) + "<a:buNone/></a:pPr>" +
             TextRuns(CodeRuns(b.lines), s - 2);
      break;
    default:
      // Kinds without a case of their own, such as paragraphs and quotes. The explicit zero indent
      // keeps the first line level with the others.
      out += "<a:pPr marL=\"" + N(m) + "\" indent=\"0\">" + std::string(kSpaceBefore) +
             "<a:buNone/></a:pPr>" + TextRuns(b.runs, s);
  }
  return out + "</a:p>";
}

// Collects the shapes of a single slide. Later shapes lie on top of earlier ones, so the order of
// the calls is also the stacking order. It holds a reference to the look and plain pointers to
// pictures owned by the look and the blocks, so both must outlive it.
class SlideWriter {
 public:
  SlideWriter(const Appearance& look, int number) : look_(look), number_(number) {}

  const std::string& shapes() const { return shapes_; }
  const std::vector<const Picture*>& images() const { return images_; }

  // A cover has its own fixed layout; other slides stack their items below the header. SlideSizes
  // settles one text size and one chart height for the whole slide, given the y where the body
  // starts, which depends on whether there is a title.
  void Draw(const Slide& slide) {
    if (slide.cover) {
      Cover(slide);
      return;
    }
    int64_t y = Header(slide.title);
    std::vector<SlideItem> items = SlideItems(slide.body);
    auto [chart_height, size] = SlideSizes(items, y);
    // Item draws at the current y and returns the height it took, which with the gap gives the y
    // of the next item.
    for (const SlideItem& item : items) y += Item(item, y, size, chart_height) + kSlideItemGap;
  }

 private:
  // Gives 2, 3, 4 and so on. Shape ids must be unique within a slide, and each shape draws its id
  // once and uses it for its name too.
  int Id() { return next_id_++ + 2; }

  void Rect(int64_t x, int64_t y, int64_t w, int64_t h, Color fill) {
    int id = Id();
    shapes_ += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + N(id) + "\" name=\"Shape " + N(id) +
               "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>" + Xfrm(x, y, w, h) +
               "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:solidFill>" + Srgb(fill) +
               "</a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
  }

  // With content the box is closed; without, the caller writes paragraphs and closes it.
  void TextBox(int64_t x, int64_t y, int64_t w, int64_t h, std::string_view anchor,
               const std::string* content) {
    int id = Id();
    // The insets are zero, so the text begins exactly at x and y and has the full width for its
    // lines. normAutofit lets the presentation program shrink text that overflows the box.
    shapes_ += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + N(id) + "\" name=\"Text " + N(id) +
               "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>" + Xfrm(x, y, w, h) +
               "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>"
               "<p:txBody><a:bodyPr wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" "
               "anchor=\"" +
               std::string(anchor) + "\"><a:normAutofit/></a:bodyPr><a:lstStyle/>";
    // The content is the inside of one paragraph, so it may begin with a:pPr, as the slide number
    // does to align itself to the right.
    if (content != nullptr) shapes_ += "<a:p>" + *content + "</a:p>" + std::string(kCloseBox);
  }

  void PictureShape(const Picture& picture, std::string_view descr, int64_t x, int64_t y, int64_t w,
                    int64_t h) {
    // The push has to come first, because the relationship id is the new length of the list: the
    // first picture is rIdImage1. A picture drawn twice on a slide gets two entries, which
    // RenderPptx points at the same media part.
    images_.push_back(&picture);
    int id = Id();
    // The description is text from the document and has to be escaped for the attribute; the other
    // values are numbers.
    shapes_ += "<p:pic><p:nvPicPr><p:cNvPr id=\"" + N(id) + "\" name=\"Picture " + N(id) +
               "\" descr=\"" + EscapeXml(descr) +
               "\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/>"
               "</p:nvPicPr><p:blipFill><a:blip r:embed=\"rIdImage" +
               N(int64_t(images_.size())) +
               "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>" + Xfrm(x, y, w, h) +
               "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
  }

  // The title box ends at 3429000, the middle of the slide, and is anchored at the bottom, so a
  // longer title grows upwards, away from the bar at 3611880. The body box ends at 6309360, one
  // margin above the bottom edge.
  void Cover(const Slide& slide) {
    Rect(0, 0, kSlideCoverBandW, kSlideHeight, look_.accent);
    if (look_.logo) {
      auto [w, h] = look_.logo->Fitted(2 * kSlideLogoMaxW, 2 * kSlideLogoMaxH);
      PictureShape(*look_.logo, "Logo", kSlideMargin, kSlideMargin, int64_t(w), int64_t(h));
    }
    std::string title = ColoredRuns(Bolded(slide.title), kTextColor, 56);
    TextBox(kSlideMargin, 1691640, kSlideBodyW, 1737360, "b", &title);
    Rect(kSlideMargin, 3611880, 1219200, 76200, look_.accent);
    if (slide.body.empty()) return;
    TextBox(kSlideMargin, 3977640, kSlideBodyW, 2331720, "t", nullptr);
    // Only the runs are read here. A list item loses its bullet, number and indent, and every
    // block becomes a muted line at 22 points.
    for (const Block& b : slide.body) {
      shapes_ += "<a:p><a:pPr>" + std::string(kSpaceBefore) + "<a:buNone/></a:pPr>" +
                 ColoredRuns(b.runs, kMutedColor, 22) + "</a:p>";
    }
    // TextBox got no content above and left the box open, so it is closed after the last
    // paragraph.
    shapes_ += kCloseBox;
  }

  // Draws what the slides after the cover share and returns the y where the body starts:
  // kSlideBodyTop under a title, or kSlideTitleY without one, so that the body moves up into the
  // free space.
  int64_t Header(const std::vector<Run>& title) {
    Rect(0, 0, kSlideBandW, kSlideHeight, look_.accent);
    int64_t title_width = kSlideBodyW;
    if (look_.logo) {
      auto [fw, fh] = look_.logo->Fitted(kSlideLogoMaxW, kSlideLogoMaxH);
      int64_t w = int64_t(fw);
      PictureShape(*look_.logo, "Logo", kSlideWidth - kSlideMargin - w, kSlideTitleY, w,
                   int64_t(fh));
      // 10789920 is the body width less 304800, which keeps a third of an inch free between the
      // title and the logo.
      title_width = 10789920 - w;
    }
    std::string number =
        "<a:pPr algn=\"r\"/>" + ColoredRuns({Run{.text = N(number_)}}, kMutedColor, 12);
    // The box ends at 11643360, exactly the right margin, and its text is aligned to that side.
    TextBox(10728960, 6492240, 914400, 228600, "b", &number);
    if (title.empty()) return kSlideTitleY;
    std::string runs = ColoredRuns(Bolded(title), look_.accent, 30);
    TextBox(kSlideMargin, kSlideTitleY, title_width, kSlideTitleH, "b", &runs);
    return kSlideBodyTop;
  }

  // Draws one item and returns its height. item.chart stands for image blocks as well as charts;
  // when it is null, the item is a table if it has rows and text otherwise.
  int64_t Item(const SlideItem& item, int64_t y, double size, int64_t chart_height) {
    if (item.chart != nullptr) {
      const Block& b = *item.chart;
      // A block whose picture is not set leaves no shape and takes no height.
      if (!b.picture) return 0;
      int64_t w, h;
      std::string descr;
      if (b.kind == BlockKind::kImage) {
        // An image is shown at 96 pixels to the inch, or 9525 EMU a pixel, and limited to the body
        // width; a small one is not enlarged. 400 by 300 pixels give 3810000 by 2857500.
        int64_t w0 = std::min<int64_t>(int64_t(b.picture->width) * 9525, kSlideBodyW);
        double r = double(b.picture->height) / b.picture->width;
        // If that width would make the image higher than allowed, the height is fixed and the
        // width follows from the ratio, so the proportions hold either way. With a limit of
        // 1905000, a 400 by 300 image becomes 2540000 wide.
        if (double(w0) * r > double(chart_height)) {
          h = chart_height;
          w = int64_t(double(chart_height) / r);
        } else {
          h = int64_t(double(w0) * r);
          w = w0;
        }
        descr = PlainText(b.runs);
      } else {
        // The pixel size of a chart's picture is not consulted: the shape is twice as wide as
        // high, so the picture must have that ratio or it is stretched.
        w = int64_t(std::trunc(double(chart_height) * 2));
        h = chart_height;
        descr = b.chart ? b.chart->title : "";
      }
      PictureShape(*b.picture, descr, (kSlideBodyW - w) / 2 + kSlideMargin, y, w, h);
      return h;
    }
    if (!item.table.empty()) return Table(item.table, y, size);
    // The box is opened with the estimated height and stays open while the paragraphs are
    // appended, so no other shape may be added before it is closed.
    int64_t height = TextHeight(item.text, size);
    TextBox(kSlideMargin, y, kSlideBodyW, height, "t", nullptr);
    for (const Block& b : item.text) shapes_ += SlideParagraph(b, size);
    shapes_ += kCloseBox;
    return height;
  }

  // The first row is the header and sets the number of columns. It needs at least one cell, since
  // the width is divided by that number, and the other rows need as many cells as it has to fit
  // the grid.
  int64_t Table(const std::vector<Row>& rows, int64_t y, double s) {
    size_t columns = rows[0].size();
    double cell_size = SlideTableSize(s);
    std::vector<int64_t> heights = TableRowHeights(rows, columns, cell_size);
    int64_t total = 0;
    for (int64_t h : heights) total += h;
    // The division drops a remainder, and the frame width is multiplied back from this value so
    // that it equals the sum of the columns. Nine columns of 1232746 make 11094714, 6 less than
    // the body width.
    int64_t column_width = kSlideBodyW / int64_t(columns);
    int id = Id();
    shapes_ +=
        "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + N(id) + "\" name=\"Table " + N(id) +
        "\"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr>"
        "<p:nvPr/></p:nvGraphicFramePr><p:xfrm><a:off x=\"548640\" y=\"" +
        N(y) + "\"/><a:ext cx=\"" + N(int64_t(columns) * column_width) + "\" cy=\"" + N(total) +
        "\"/></p:xfrm><a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\"><a:tbl>"
        "<a:tblPr firstRow=\"1\"/><a:tblGrid>";
    for (size_t c = 0; c < columns; ++c) shapes_ += "<a:gridCol w=\"" + N(column_width) + "\"/>";
    shapes_ += "</a:tblGrid>";
    std::string line = "<a:solidFill>" + Srgb(kLineColor) + "</a:solidFill>";
    for (size_t r = 0; r < rows.size(); ++r) {
      shapes_ += "<a:tr h=\"" + N(heights[r]) + "\">";
      for (const Cell& cell : rows[r]) {
        shapes_ += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>" +
                   TextRuns(r == 0 ? Bolded(cell) : cell, cell_size) +
                   "</a:p></a:txBody><a:tcPr marL=\"91440\" marR=\"91440\" marT=\"45720\" "
                   "marB=\"45720\">";
        // The schema fixes the order within a:tcPr: left, right, top and bottom lines, then the
        // fill. Any other order makes the slide invalid. The lines are half a point wide.
        for (std::string_view side : {"L", "R", "T", "B"}) {
          shapes_ += "<a:ln" + std::string(side) + " w=\"6350\">" + line + "</a:ln" +
                     std::string(side) + ">";
        }
        shapes_ += r == 0 ? "<a:solidFill>" + Srgb(look_.HeaderFill()) + "</a:solidFill>"
                          : std::string("<a:noFill/>");
        shapes_ += "</a:tcPr></a:tc>";
      }
      shapes_ += "</a:tr>";
    }
    shapes_ += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
    return total;
  }

  static constexpr std::string_view kCloseBox = "</p:txBody></p:sp>";

  const Appearance& look_;
  int number_;
  int next_id_ = 0;
  std::string shapes_;
  std::vector<const Picture*> images_;
};

std::string Presentation(size_t slides) {
  std::string out(kXmlDeclaration);
  out += "<p:presentation" + std::string(kNamespaces) +
         " saveSubsetFonts=\"1\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
         "r:id=\"rId1\"/></p:sldMasterIdLst><p:sldIdLst>";
  // The format allows slide ids from 256 upwards, hence 255 + n. Each rIdSlide name must match the
  // relationship RenderPptx writes for the same n.
  for (size_t n = 1; n <= slides; ++n) {
    out += "<p:sldId id=\"" + N(int64_t(255 + n)) + "\" r:id=\"rIdSlide" + N(int64_t(n)) + "\"/>";
  }
  out +=
      "</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/>"
      "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>";
  return out;
}

// Relationship ids are local to a part: rId1 is the layout here but the master in Presentation.
// The layout's id must differ from the master's, so it takes the next number. The colour map makes
// the background lt1, which Theme sets to white, and the text sizes are mere defaults because each
// run carries its own.
std::string SlideMaster() {
  std::string out(kXmlDeclaration);
  out += "<p:sldMaster" + std::string(kNamespaces) +
         "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>"
         "<p:spTree>" +
         std::string(kTreeHeader) +
         "</p:spTree></p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" "
         "accent1=\"accent1\" accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" "
         "accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>"
         "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
         "<p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz=\"3000\"/></a:lvl1pPr></p:titleStyle>"
         "<p:bodyStyle><a:lvl1pPr><a:defRPr sz=\"2000\"/></a:lvl1pPr></p:bodyStyle>"
         "<p:otherStyle><a:lvl1pPr><a:defRPr sz=\"1800\"/></a:lvl1pPr></p:otherStyle>"
         "</p:txStyles></p:sldMaster>";
  return out;
}

// The one layout behind all slides. It has no placeholders, so a slide shows nothing but its own
// shapes.
std::string SlideLayout() {
  std::string out(kXmlDeclaration);
  out += "<p:sldLayout" + std::string(kNamespaces) +
         " type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>" +
         std::string(kTreeHeader) +
         "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
  return out;
}

// The theme: the package's named colours with the default accent, the same for every deck.
const std::string& Theme() {
  // Built on the first call. C++ guarantees that a local static is initialised once even when
  // threads arrive together, so parallel renders share one string. It is never deleted and stays
  // valid while the program exits.
  static const std::string* theme = [] {
    auto color = [](std::string_view name, Color c) {
      return "<a:" + std::string(name) + ">" + Srgb(c) + "</a:" + std::string(name) + ">";
    };
    std::string out(kXmlDeclaration);
    out +=
        "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "name=\"Ostrel\"><a:themeElements><a:clrScheme name=\"Ostrel\">";
    out += color("dk1", kTextColor) + color("lt1", Color{0xFF, 0xFF, 0xFF}) +
           color("dk2", Color{0x44, 0x54, 0x6A}) + color("lt2", kFillColor) +
           color("accent1", kDefaultAccent) + color("accent2", kSeriesColors[0]) +
           color("accent3", kSeriesColors[1]) + color("accent4", kSeriesColors[2]) +
           color("accent5", kMutedColor) + color("accent6", kLineColor) +
           color("hlink", kDefaultAccent) + color("folHlink", kSeriesColors[2]);
    std::string font = "<a:latin typeface=\"Calibri\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>";
    // phClr stands for the colour of the object that uses the style. The format wants at least
    // three entries in each style list, hence three fills here and three lines and effects below.
    std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
    out += "</a:clrScheme><a:fontScheme name=\"Ostrel\"><a:majorFont>" + font +
           "</a:majorFont><a:minorFont>" + font +
           "</a:minorFont></a:fontScheme><a:fmtScheme name=\"Ostrel\"><a:fillStyleLst>" + fill +
           fill + fill + "</a:fillStyleLst><a:lnStyleLst>";
    for (int i = 0; i < 3; ++i) out += "<a:ln w=\"6350\">" + fill + "</a:ln>";
    out += "</a:lnStyleLst><a:effectStyleLst>";
    for (int i = 0; i < 3; ++i) out += "<a:effectStyle><a:effectLst/></a:effectStyle>";
    out += "</a:effectStyleLst><a:bgFillStyleLst>" + fill + fill + fill +
           "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
    return new std::string(std::move(out));
  }();
  return *theme;
}

}  // namespace

// The slides are drawn first because the content types and the presentation's relationships must
// list each of them. An error from WriteZip is passed on to the caller.
base::Result<std::string> RenderPptx(std::string_view title, const std::vector<Block>& blocks,
                                     std::chrono::system_clock::time_point created,
                                     const Appearance& look) {
  std::vector<Slide> deck = Slides(title, blocks);
  // An empty document still gets one slide, with the band, its number and the logo if there is
  // one.
  if (deck.empty()) deck.emplace_back();
  std::string overrides =
      Override("/ppt/presentation.xml",
               "openxmlformats-officedocument.presentationml.presentation.main+xml") +
      Override("/ppt/slideMasters/slideMaster1.xml",
               "openxmlformats-officedocument.presentationml.slideMaster+xml") +
      Override("/ppt/slideLayouts/slideLayout1.xml",
               "openxmlformats-officedocument.presentationml.slideLayout+xml") +
      Override("/ppt/theme/theme1.xml", "openxmlformats-officedocument.theme+xml");
  std::string presentation_rels = Rel("rId1", "slideMaster", "slideMasters/slideMaster1.xml") +
                                  Rel("rId2", "theme", "theme/theme1.xml");
  std::vector<ZipFile> slide_parts;
  // Keyed by address: a picture shared by several blocks is stored once, but equal bytes in two
  // objects are stored twice. The map is only looked up, never walked, so the order of the
  // pointers cannot affect the output.
  std::map<const Picture*, std::string> media;  // picture to its media name
  for (size_t n = 1; n <= deck.size(); ++n) {
    std::string slide_name = "slide" + N(int64_t(n)) + ".xml";
    overrides += Override("/ppt/slides/" + slide_name,
                          "openxmlformats-officedocument.presentationml.slide+xml");
    presentation_rels += Rel("rIdSlide" + N(int64_t(n)), "slide", "slides/" + slide_name);
    // A new writer for each slide restarts both the shape ids and the picture numbers.
    SlideWriter w(look, int(n));
    w.Draw(deck[n - 1]);
    std::string rels = Rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml");
    for (size_t j = 0; j < w.images().size(); ++j) {
      const Picture* p = w.images()[j];
      // A picture seen before keeps its name. For a new one the size already counts the fresh
      // entry, so the first is image1.
      auto [it, fresh] = media.try_emplace(p);
      if (fresh) {
        it->second = "image" + N(int64_t(media.size())) + "." + std::string(p->Extension());
        slide_parts.push_back({"ppt/media/" + it->second, p->data});
      }
      // j + 1 is the number PictureShape wrote into the shape, as both count along the same list.
      rels += ImageRelationship(int(j + 1), "../media/" + it->second);
    }
    std::string slide(kXmlDeclaration);
    slide += "<p:sld" + std::string(kNamespaces) + "><p:cSld><p:spTree>" +
             std::string(kTreeHeader) + w.shapes() +
             "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
    slide_parts.push_back({"ppt/slides/" + slide_name, std::move(slide)});
    slide_parts.push_back({"ppt/slides/_rels/" + slide_name + ".rels", Relationships(rels)});
  }
  std::vector<ZipFile> files = {
      {"[Content_Types].xml", ContentTypes(overrides)},
      {"_rels/.rels", PackageRels("ppt/presentation.xml")},
      {"docProps/core.xml", CoreProperties(title, created)},
      {"ppt/presentation.xml", Presentation(deck.size())},
      {"ppt/_rels/presentation.xml.rels", Relationships(presentation_rels)},
      {"ppt/slideMasters/slideMaster1.xml", SlideMaster()},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       Relationships(Rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                     Rel("rId2", "theme", "../theme/theme1.xml"))},
      {"ppt/slideLayouts/slideLayout1.xml", SlideLayout()},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       Relationships(Rel("rId1", "slideMaster", "../slideMasters/slideMaster1.xml"))},
      {"ppt/theme/theme1.xml", Theme()},
  };
  // Moved rather than copied, since these parts hold the picture bytes; slide_parts is not used
  // afterwards.
  for (ZipFile& f : slide_parts) files.push_back(std::move(f));
  return WriteZip(files);
}

}  // namespace ostrel::document
