/*
 * Builds a Word file from a title and a list of blocks. RenderDocx passes the logo, the title and
 * the blocks in reading order to one WordWriter, which appends markup to a single body string and
 * collects the pictures it meets. The relationships, styles and other parts are then put around
 * that body and zipped. A picture's number, given when it is first placed, ties together its
 * reference in the body, its relationship and its media file, so the order of the picture list
 * must not change.
 */
#include "document/docx.h"

#include <algorithm>
#include <map>

#include "document/ooxml.h"
#include "document/zip.h"

namespace ostrel::document {
namespace {

// Block shrinks taller images to this height, so that one image cannot take up a whole page.
constexpr double kPictureMaxHeight = 0.45 * kWordPageEmu;
// The width between the page margins set in RenderDocx: 11906 - 2 * 1134 = 9638 twips, times 635
// EMU, is 6120130. The height is exactly half, the shape of the 1800 by 900 chart picture, so
// charts are not distorted.
constexpr int64_t kChartWidth = 6120130;
constexpr int64_t kChartHeight = 3060065;
// The box a logo is fitted into: 140 by 28 points at 12700 EMU a point.
constexpr double kLogoWidth = 1778000;
constexpr double kLogoHeight = 355600;

std::string Num(int64_t v) { return std::to_string(v); }

// Level must be 1 to 3, as it indexes the sizes. These are in half-points, so "32" is 16 points
// and "23" is 11.5. The outline level counts from zero, hence level - 1.
std::string HeadingStyle(int level, Color accent) {
  static constexpr const char* kSizes[] = {"32", "26", "23"};
  std::string l = std::to_string(level);
  std::string out = "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + l +
                    "\"><w:name w:val=\"heading " + l +
                    "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/>"
                    "<w:pPr><w:keepNext/><w:spacing w:before=\"240\" w:after=\"120\"/>"
                    "<w:outlineLvl w:val=\"" +
                    std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:b/>";
  // Level 3 gets no colour of its own and takes the default text colour from WordStyles.
  if (level < 3) out += "<w:color w:val=\"" + HexColor(accent) + "\"/>";
  out += std::string("<w:sz w:val=\"") + kSizes[level - 1] + "\"/><w:szCs w:val=\"" +
         kSizes[level - 1] + "\"/></w:rPr></w:style>";
  return out;
}

// One document's body and the pictures it places.
class WordWriter {
 public:
  explicit WordWriter(const Appearance& look) : look_(look) {}

  // Turns one block into markup. The property pieces are joined in the order the format's schema
  // fixes for a paragraph: style, border, shading, indentation. Keep that order when adding one,
  // since Word can reject a file whose elements are out of order.
  void Block(const document::Block& b) {
    std::string border, indentation;
    if (b.quote) {
      border = "<w:pBdr><w:left w:val=\"single\" w:sz=\"12\" w:space=\"8\" w:color=\"" +
               HexColor(kLineColor) + "\"/></w:pBdr>";
    }
    // List items are left out because they write their own indentation, and a paragraph may hold
    // one w:ind element.
    if (b.indent > 0 && b.kind != BlockKind::kListItem) {
      indentation = "<w:ind w:left=\"" + Num(b.indent * kWordIndent) + "\"/>";
    }
    switch (b.kind) {
      case BlockKind::kParagraph:
        Paragraph(border + indentation, b.runs);
        return;
      case BlockKind::kHeading:
        // Deeper headings share Heading3, the last heading style WordStyles defines.
        Paragraph(
            "<w:pStyle w:val=\"Heading" + Num(std::min(b.level, 3)) + "\"/>" + border + indentation,
            b.runs);
        return;
      case BlockKind::kListItem: {
        // The marker and a tab go in front of the item's own runs. The hanging indent pulls the
        // first line back by one step: at indent 2 the marker starts one step in, while the text
        // and its further lines start at two.
        std::vector<document::Run> runs = {{.text = b.Marker(), .muted = b.quote}, {.text = "\t"}};
        runs.insert(runs.end(), b.runs.begin(), b.runs.end());
        Paragraph(border + "<w:ind w:left=\"" + Num(b.indent * kWordIndent) + "\" w:hanging=\"" +
                      Num(kWordIndent) + "\"/>",
                  runs);
        return;
      }
      case BlockKind::kCode:
        // All lines go into one paragraph, so the shading forms a single block without gaps
        // between lines.
        Paragraph(border + "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"" +
                      HexColor(kFillColor) + "\"/>" + indentation,
                  CodeRuns(b.lines));
        return;
      case BlockKind::kRule:
        // A rule is an empty paragraph whose bottom border is the visible line.
        Paragraph("<w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"" +
                      HexColor(kLineColor) + "\"/></w:pBdr>",
                  {});
        return;
      case BlockKind::kTable:
        Table(b.rows);
        return;
      case BlockKind::kChart:
        // A chart without a picture leaves nothing in the document; its title serves as the
        // description read out for the picture.
        if (b.picture) Picture(b.picture, b.chart ? b.chart->title : "", kChartWidth, kChartHeight);
        return;
      case BlockKind::kImage:
        if (b.picture) {
          // Images appear at their pixel size unless that is wider than the text; small ones are
          // not enlarged. The height follows from the ratio, which is height divided by width.
          double width =
              std::min<double>(static_cast<double>(b.picture->width) * kEmuPerPixel, kWordTextEmu);
          double ratio = b.picture->Ratio();
          double height = width * ratio;
          // Checked after the width, because narrowing may already have brought the height under
          // the limit. The width is then computed again from the height to keep the shape: at
          // ratio 2 it becomes half the limit.
          if (height > kPictureMaxHeight) {
            height = kPictureMaxHeight;
            width = kPictureMaxHeight / ratio;
          }
          Picture(b.picture, PlainText(b.runs), static_cast<int64_t>(width),
                  static_cast<int64_t>(height));
        }
        return;
    }
  }

  // The properties are finished markup and are written as they are, so user text must come in
  // through the runs, which are escaped. With no runs the paragraph is still written, which rules
  // and empty table cells rely on.
  void Paragraph(std::string_view properties, const std::vector<document::Run>& runs) {
    body_ += "<w:p>";
    if (!properties.empty()) {
      body_ += "<w:pPr>";
      body_ += properties;
      body_ += "</w:pPr>";
    }
    Runs(runs);
    body_ += "</w:p>";
  }

  void Runs(const std::vector<document::Run>& runs) {
    for (const document::Run& r : runs) {
      body_ += "<w:r>";
      // The run properties must come before the content, and within them fonts, bold, italic and
      // colour follow the schema's order.
      if (r.mono || r.bold || r.italic || r.muted) {
        body_ += "<w:rPr>";
        if (r.mono)
          body_ += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>";
        if (r.bold) body_ += "<w:b/>";
        if (r.italic) body_ += "<w:i/>";
        if (r.muted) body_ += "<w:color w:val=\"" + HexColor(kMutedColor) + "\"/>";
        body_ += "</w:rPr>";
      }
      // A tab or line break becomes an element when it is the whole text of a run; callers
      // therefore pass it as a run of its own, as the list items do.
      if (r.text == "\t") {
        body_ += "<w:tab/>";
      } else if (r.text == "\n") {
        body_ += "<w:br/>";
      } else {
        // Without the preserve attribute Word drops spaces at the ends of a run, and the words of
        // neighbouring runs would join up.
        body_ += "<w:t xml:space=\"preserve\">";
        AppendEscapedXml(body_, r.text);
        body_ += "</w:t>";
      }
      body_ += "</w:r>";
    }
  }

  void Table(const std::vector<Row>& rows) {
    // The first row sets the number of columns and is divided by below, so a table with no rows or
    // an empty first row writes nothing.
    if (rows.empty() || rows.front().empty()) return;
    std::string width = Num(kWordTextTwips / static_cast<int>(rows.front().size()));
    std::string line =
        "w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"" + HexColor(kLineColor) + "\"/>";
    // The width of 5000 is in fiftieths of a percent, so the table takes the full text width even
    // though the column widths lost their remainder in the division.
    body_ += "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>";
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
      body_ += std::string("<w:") + side + " " + line;
    }
    body_ +=
        "</w:tblBorders><w:tblCellMar><w:top w:w=\"60\" w:type=\"dxa\"/><w:left w:w=\"100\" "
        "w:type=\"dxa\"/><w:bottom w:w=\"60\" w:type=\"dxa\"/><w:right w:w=\"100\" "
        "w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid>";
    for (size_t i = 0; i < rows.front().size(); ++i) {
      body_ += "<w:gridCol w:w=\"" + width + "\"/>";
    }
    body_ += "</w:tblGrid>";
    std::string header_fill = HexColor(look_.HeaderFill());
    for (size_t r = 0; r < rows.size(); ++r) {
      body_ += "<w:tr>";
      // Marks the first row as a header, which Word repeats at the top of each page the table runs
      // on to.
      if (r == 0) body_ += "<w:trPr><w:tblHeader/></w:trPr>";
      for (const Cell& cell : rows[r]) {
        body_ += "<w:tc><w:tcPr><w:tcW w:w=\"" + width + "\" w:type=\"dxa\"/>";
        if (r == 0) {
          body_ += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"" + header_fill + "\"/>";
        }
        body_ += "</w:tcPr>";
        // Word requires a paragraph in every cell, so an empty cell gets one too. The zero spacing
        // overrides the gap the default style puts after paragraphs.
        Paragraph("<w:spacing w:after=\"0\"/>", r == 0 ? Bolded(cell) : cell);
        body_ += "</w:tc>";
      }
      body_ += "</w:tr>";
    }
    body_ += "</w:tbl>";
    // Keeps two tables in a row apart; Word would otherwise join them into one.
    Paragraph("<w:spacing w:after=\"0\"/>", {});
  }

  // Each picture is stored once however often it is placed: a placement has its own drawing
  // number and refers to the picture's image number.
  void Picture(const std::shared_ptr<const document::Picture>& p, std::string_view description,
               int64_t width, int64_t height) {
    // The new number is the position the picture is about to take, counted from one; for a known
    // picture it is discarded and the old one used. With a logo, a chart and the logo again, the
    // third placement has drawing number 3 and image number 1. Pictures are told apart by address,
    // so two objects with equal bytes are stored twice.
    auto [it, added] = numbers_.try_emplace(p.get(), static_cast<int>(images_.size()) + 1);
    if (added) images_.push_back(p);
    std::string n = Num(it->second);
    std::string placed = Num(++placements_);
    // The size is written twice, for the space in the line and for the shape itself, and the two
    // must agree.
    std::string cx = Num(width), cy = Num(height);
    body_ +=
        "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">"
        "<wp:extent cx=\"" +
        cx + "\" cy=\"" + cy + "\"/><wp:docPr id=\"" + placed + "\" name=\"Picture " + placed +
        "\" descr=\"";
    // The description can be a chart title or an image's text, so it is escaped before it goes
    // into the attribute.
    AppendEscapedXml(body_, description);
    body_ +=
        "\"/><a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:nvPicPr>"
        "<pic:cNvPr id=\"" +
        placed + "\" name=\"image" + n + "." + std::string(p->Extension()) +
        "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"rIdImage" + n +
        "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" "
        "y=\"0\"/><a:ext cx=\"" +
        cx + "\" cy=\"" + cy +
        "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
        "</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  }

  std::string& body() { return body_; }
  const std::vector<std::shared_ptr<const document::Picture>>& images() const { return images_; }

 private:
  // Held by reference: the Appearance must outlive the writer.
  const Appearance& look_;
  std::string body_;
  // Picture number n is at index n - 1. Sharing ownership here also keeps the addresses used as
  // keys in numbers_ valid.
  std::vector<std::shared_ptr<const document::Picture>> images_;
  std::map<const document::Picture*, int> numbers_;
  int placements_ = 0;
};

// The path is relative to the word folder, as the relationships need it; the zip entry puts
// "word/" in front. Both use this function so that they cannot drift apart.
std::string MediaTarget(size_t n, const Picture& p) {
  return "media/image" + std::to_string(n) + "." + std::string(p.Extension());
}

}  // namespace

// Sizes are in half-points, so the body text is 11 points and the title 22. Line spacing of 276 is
// 1.15 lines, a single line being 240.
std::string WordStyles(Color accent) {
  std::string a = HexColor(accent);
  std::string out(kXmlDeclaration);
  out +=
      "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
      "w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:color w:val=\"" +
      HexColor(kTextColor) +
      "\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault>"
      "<w:pPr><w:spacing w:after=\"120\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr>"
      "</w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
      "w:val=\"Normal\"/><w:qFormat/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn "
      "w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing "
      "w:after=\"240\"/></w:pPr><w:rPr><w:b/><w:color w:val=\"" +
      a + "\"/><w:sz w:val=\"44\"/><w:szCs w:val=\"44\"/></w:rPr></w:style>";
  // The three levels match the sizes in HeadingStyle and the limit in Block; a fourth needs all
  // three places changed.
  for (int level = 1; level <= 3; ++level) out += HeadingStyle(level, accent);
  out += "</w:styles>";
  return out;
}

base::Result<std::string> RenderDocx(std::string_view title, const std::vector<Block>& blocks,
                                     std::chrono::system_clock::time_point created,
                                     const Appearance& look) {
  WordWriter w(look);
  // Placed before everything else, so the logo stands at the top of the document and takes image
  // number 1.
  if (look.logo) {
    auto [width, height] = look.logo->Fitted(kLogoWidth, kLogoHeight);
    w.Picture(look.logo, "Logo", static_cast<int64_t>(width), static_cast<int64_t>(height));
  }
  if (!title.empty()) {
    w.Paragraph("<w:pStyle w:val=\"Title\"/>", {{.text = std::string(title)}});
  }
  for (const Block& b : blocks) w.Block(b);

  std::string rels =
      "<Relationship Id=\"rIdStyles\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/>";
  // Runs after all blocks are written, when the picture list is complete. Numbers start at one to
  // match those the writer put into the body.
  for (size_t i = 0; i < w.images().size(); ++i) {
    rels += ImageRelationship(static_cast<int>(i + 1), MediaTarget(i + 1, *w.images()[i]));
  }
  std::string document(kXmlDeclaration);
  document +=
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
  document += w.body();
  // The section properties must be the last element of the body. The page is A4 with margins of 2
  // cm; a change here also changes the text width that kChartWidth is taken from.
  document +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
      "w:bottom=\"1134\" w:left=\"1134\" w:header=\"567\" w:footer=\"567\" w:gutter=\"0\"/>"
      "</w:sectPr></w:body></w:document>";

  std::vector<ZipFile> files;
  // Six fixed parts and one file for each picture.
  files.reserve(6 + w.images().size());
  files.push_back(
      {"[Content_Types].xml",
       ContentTypes("<Override PartName=\"/word/document.xml\" "
                    "ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
                    "<Override PartName=\"/word/styles.xml\" "
                    "ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>")});
  files.push_back({"_rels/.rels", PackageRels("word/document.xml")});
  files.push_back({"docProps/core.xml", CoreProperties(title, created)});
  files.push_back({"word/_rels/document.xml.rels", Relationships(rels)});
  files.push_back({"word/styles.xml", WordStyles(look.accent)});
  files.push_back({"word/document.xml", std::move(document)});
  for (size_t i = 0; i < w.images().size(); ++i) {
    // Written in list order under the names the relationships already point to.
    files.push_back({"word/" + MediaTarget(i + 1, *w.images()[i]), w.images()[i]->data});
  }
  return WriteZip(files);
}

}  // namespace ostrel::document
