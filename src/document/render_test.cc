/*
 * Runs whole documents through Render, and calls Prepare directly where the prepared blocks matter
 * more than the file bytes. The tests cover the exact format match, the refusal codes and their
 * messages, the sharing of decoded pictures, the title heading, cancellation and the size limit.
 */
#include "document/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document/fixtures_test.h"
#include "document/prepare.h"
#include "document/refusal.h"

namespace ostrel::document {
namespace {

using fixtures::ChartFences;
using fixtures::kTinyPng;

// The name's ending does not choose the format, which Render gets as its own argument. Tests set
// the title, accent, logo and pictures themselves when they need them.
agent::Document Doc(std::string markdown) {
  agent::Document d;
  d.id = "d1";
  d.name = "report.docx";
  d.markdown = std::move(markdown);
  return d;
}

TEST(RenderTest, FormatsAreComparedExactly) {
  // Wrong case, a missing dot, an empty string and an unlisted format all fail alike.
  for (std::string_view format : {".PDF", ".DOCX", "docx", "", ".txt"}) {
    auto bytes = Render(base::Context::Background(), Doc("text"), format);
    ASSERT_FALSE(bytes.has_value()) << format;
    // No code here means that the failure is not offered to the model as something to correct.
    EXPECT_EQ(RefusalCode(bytes.error()), std::nullopt);
    EXPECT_EQ(bytes.error().Message(), "document: no format \"" + std::string(format) + "\"");
  }
  EXPECT_TRUE(Render(base::Context::Background(), Doc("text"), ".docx").has_value());
  EXPECT_EQ(*Render(base::Context::Background(), Doc("text"), ".md"), "text");
}

TEST(RenderTest, ExportLimit) {
  // The limit itself passes and one byte more is refused.
  EXPECT_EQ(WithinExportLimit(std::string(52428800, 'x'))->size(), 52428800u);
  auto over = WithinExportLimit(std::string(52428801, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(RefusalCode(over.error()), "too_large");
  EXPECT_EQ(over.error().Message(),
            "the document would have 52428801 bytes, more than the 52428800 a document may have");
}

TEST(RenderTest, RefusalsComeBackUnchanged) {
  struct Case {
    agent::Document doc;
    std::string format, code;
  };
  agent::Document blue = Doc("text");
  blue.accent = "blue";
  agent::Document logo = Doc("text");
  // These bytes begin neither a PNG nor a JPEG file, so the logo fails to decode.
  logo.logo = "GIF89a";
  agent::Document letters = Doc("text");
  letters.title = "日本";
  // One more than kMaxCharts.
  std::string charts = ChartFences(21);
  // The broken chart is refused for both formats because it fails in parsing, before a writer is
  // chosen. The table case shows that the glyph check reaches header cells as well as the title.
  for (const Case& c : std::vector<Case>{
           {Doc("```chart\n{}\n```"), ".docx", "bad_chart"},
           {Doc("```chart\n{}\n```"), ".md", "bad_chart"},
           {blue, ".docx", "bad_color"},
           {logo, ".docx", "bad_image"},
           {letters, ".docx", "unsupported_letters"},
           {Doc("| 日本 |\n|---|"), ".docx", "unsupported_letters"},
           {Doc(charts), ".docx", "too_many_charts"},
       }) {
    auto bytes = Render(base::Context::Background(), c.doc, c.format);
    ASSERT_FALSE(bytes.has_value()) << c.code;
    EXPECT_EQ(RefusalCode(bytes.error()), c.code);
  }
  // The Markdown export has no glyph check, colour or chart limit.
  agent::Document md = blue;
  md.markdown = "日本\n\n" + charts;
  EXPECT_TRUE(Render(base::Context::Background(), md, ".md").has_value());
}

TEST(RenderTest, PreparesPicturesTitleAndLook) {
  agent::Document d =
      Doc("# Report\n\n![one](/a.png)\n\n![missing](/b.png)\n\ntext\n\n![again](/a.png)\n");
  // Case and outer spaces do not stop the title from matching the heading, and the title itself
  // keeps them.
  d.title = " report ";
  d.accent = " #102030 ";
  d.logo = kTinyPng;
  // Only this path gets bytes; the image at /b.png has none and is dropped.
  d.pictures["/a.png"] = kTinyPng;
  auto parsed = ParseDocument(d.markdown);
  // The blocks are copied into the call, so the same parsed document serves the later calls too.
  auto prepared = Prepare(base::Context::Background(), d, parsed->blocks);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
  EXPECT_EQ(prepared->title, " report ");
  EXPECT_EQ(prepared->look.accent, (Color{0x10, 0x20, 0x30}));
  ASSERT_TRUE(prepared->look.logo);
  EXPECT_EQ(prepared->look.logo->width, 1);
  // The heading that repeats the title and the image without bytes are gone.
  ASSERT_EQ(prepared->blocks.size(), 3u);
  EXPECT_EQ(prepared->blocks[0].image, "/a.png");
  EXPECT_EQ(prepared->blocks[1].kind, BlockKind::kParagraph);
  EXPECT_EQ(prepared->blocks[2].image, "/a.png");
  // One decoding for both placements.
  EXPECT_EQ(prepared->blocks[0].picture, prepared->blocks[2].picture);
  // The picture keeps the file's original bytes beside its decoded size.
  EXPECT_EQ(prepared->blocks[0].picture->data, kTinyPng);

  // With another title the heading is no repetition and stays in front.
  d.title = "Other";
  auto kept = Prepare(base::Context::Background(), d, parsed->blocks);
  EXPECT_EQ(kept->blocks.front().kind, BlockKind::kHeading);
  EXPECT_EQ(kept->look.HeaderFill(), Tint(Color{0x10, 0x20, 0x30}, 0.88));

  agent::Document bad_picture = d;
  // Replaces the good bytes under the same path, so the first image block already fails and its
  // message comes back unchanged.
  bad_picture.pictures["/a.png"] = "not a picture";
  auto refused = Prepare(base::Context::Background(), bad_picture, parsed->blocks);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "a picture must be a PNG or JPEG file");
}

TEST(RenderTest, EmojisAreDroppedWhileTabsAndBreaksStay) {
  // The two spaces before the line end are a Markdown hard break, which arrives as a newline in
  // the text. Only the emoji goes: the space before it and the tab after it stay.
  agent::Document d = Doc("smile 😀\tdone  \nnext");
  auto parsed = ParseDocument(d.markdown);
  auto prepared = Prepare(base::Context::Background(), d, parsed->blocks);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Message();
  ASSERT_EQ(prepared->blocks.size(), 1u);
  std::string text;
  // Joined first, so the test does not depend on how the text is split into runs.
  for (const document::Run& r : prepared->blocks[0].runs) text += r.text;
  EXPECT_EQ(text, "smile \tdone\nnext");
  // The writers must also accept the tab and the break that preparation leaves in.
  for (std::string_view format : {".pdf", ".docx", ".pptx"}) {
    EXPECT_TRUE(Render(base::Context::Background(), d, format).has_value()) << format;
  }
}

TEST(RenderTest, ChartLimitCountsBeforeDrawing) {
  std::string charts = ChartFences(21);
  auto parsed = ParseDocument(charts);
  ASSERT_TRUE(parsed.has_value());
  // A cancelled render stops before drawing the first chart.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Prepare starts. The first chart brings the count to 1, within the limit, and
  // then the context check ends the call, so the error is the cancellation and not
  // too_many_charts, though there are 21 charts.
  cancel();
  auto prepared = Prepare(ctx, Doc(charts), parsed->blocks);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().Is(base::kCanceled));
}

TEST(RenderTest, AWordFileOverTheExportLimitIsRefused) {
  index::testing::TempDir dir;
  // Random pixels hardly compress, so the PNG stays near its raw 1000 * 1000 * 3 = 3000000 bytes.
  // This needs Python with Pillow; without them the status check below fails.
  auto made = fixtures::Python(dir, R"(import sys, os
from PIL import Image
Image.frombytes('RGB', (1000, 1000), os.urandom(3000000)).save(sys.argv[1] + '/noise.png')
)",
                               dir.path());
  ASSERT_EQ(made.status, 0) << made.out;
  std::string noise = fixtures::ReadFile(dir / "noise.png");
  // Eighteen pictures of 3 MB each, under their own paths, make more than 50 MiB.
  agent::Document d = Doc("");
  // 18 * 3000000 is 54000000 bytes, above the limit of 52428800. Prepare shares decoded pictures
  // by path, so each copy gets a path of its own.
  for (int i = 0; i < 18; ++i) {
    std::string path = "/p" + std::to_string(i) + ".png";
    d.markdown += "![p](" + path + ")\n\n";
    d.pictures[path] = noise;
  }
  auto bytes = Render(base::Context::Background(), d, ".docx");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(RefusalCode(bytes.error()), "too_large");
  EXPECT_THAT(bytes.error().Message(),
              testing::MatchesRegex("the document would have [0-9]+ bytes, more than the "
                                    "52428800 a document may have"));
  // The Markdown of the same document is small.
  EXPECT_TRUE(Render(base::Context::Background(), d, ".md").has_value());
}

}  // namespace
}  // namespace ostrel::document
