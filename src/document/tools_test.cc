/*
 * Checks the two document tools from the model's side: arguments go in as JSON text, and what
 * comes back is compared down to the exact message. The fixture writes real picture files, lists
 * them as attached and builds toolsets on a fake clock; a helper binds a context and runs one tool
 * by name. A toolset keeps the documents it makes, so the order of calls on one toolset matters.
 * Two tests use DocumentTools directly, to reach limits that are awkward to reach through the JSON
 * arguments, and the last covers path cleaning alone.
 */
#include "document/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/uuid.h"
#include "document/fixtures_test.h"
#include "document/refusal.h"
#include "document/render.h"
#include "index/test_util_test.h"
#include "llm/content.h"
#include "toolcatalog/schema.h"

namespace ostrel::document {
namespace {

namespace sh = index::testing;
using nlohmann::json;

using fixtures::kTinyPng;

// The fixture. GoogleTest makes a new one per test, so tests share neither the folder nor the
// clock.
class ToolsTest : public testing::Test {
 protected:
  // Writes the files that Attached() lists, except relative/x.png, which exists only as a path.
  void SetUp() override {
    sh::WriteFile(dir_ / "My Photo.png", kTinyPng);
    sh::WriteFile(dir_ / "logo.png", kTinyPng);
    // Twenty-one pictures, p0 to p20: one more than kMaxPictures, so a document can go just over
    // the limit.
    for (int i = 0; i < 21; ++i) sh::WriteFile(dir_ / ("p" + std::to_string(i) + ".png"), kTinyPng);
    // Random pixels hardly compress, so the PNG stays near 700 * 700 * 3 = 1470000 bytes. That is
    // over the 512000 the pictures of a document may take together, but well under the limit for a
    // single picture, so only the total can refuse it.
    sh::WriteFile(dir_ / "make.py", R"(import sys, os
from PIL import Image
Image.frombytes('RGB', (700, 700), os.urandom(700 * 700 * 3)).save(sys.argv[1] + '/noise.png')
)");
    // The / binds tighter than the +, so the script's path is joined first and the command is put
    // together around it.
    auto r = sh::Run("/usr/bin/python3 " + dir_ / "make.py" + " " + Quoted(dir_.path()));
    // Without Python or Pillow the script fails here, and a fatal failure in SetUp keeps the
    // test's body from running.
    ASSERT_EQ(r.status, 0);
    // Larger than a picture may be, without being written out.
    std::ofstream(dir_ / "huge.png").close();
    // One byte over kMaxPictureBytes. The stream above has to create the file first, as truncate
    // only resizes a file that exists.
    ASSERT_EQ(::truncate((dir_ / "huge.png").c_str(), 20971521), 0);
  }

  static std::string Quoted(const std::string& s) { return sh::Quote(s); }

  // The attached paths in the order the context test expects them. Two are odd on purpose: the
  // relative one must be dropped, and the last one in the braces must be cleaned to p0.png
  // directly under the folder.
  std::vector<std::string> Attached() {
    std::vector<std::string> out = {dir_ / "My Photo.png", dir_ / "logo.png",
                                    dir_ / "noise.png",    dir_ / "huge.png",
                                    "relative/x.png",      dir_.path() + "//./sub/../p0.png"};
    // Starts at 1 because p0.png is already listed above, in its unclean form.
    for (int i = 1; i < 21; ++i) out.push_back(dir_ / ("p" + std::to_string(i) + ".png"));
    return out;
  }

  // Passes the fixture's clock, so a test can compare a document's creation time with
  // clock_->Now().
  agent::Toolset Tools(std::vector<agent::Document> documents = {}) {
    return Toolset({.pictures = Attached(), .documents = std::move(documents), .now = clock_});
  }

  // Searches the deferred tools only. The reference points into ts, so ts must outlive it. An
  // unknown name is recorded as a failure and the first tool stands in, which needs a list that is
  // not empty.
  static const agent::Tool& Tool(const agent::Toolset& ts, std::string_view name) {
    for (const agent::Tool& t : ts.deferred) {
      if (t.definition.name == name) return t;
    }
    ADD_FAILURE() << name;
    return ts.deferred.front();
  }

  // Binds a fresh context for the call. Documents made by earlier calls on the same ts are still
  // found, which the read-back and version checks rely on.
  static base::Result<agent::ToolResult> Call(const agent::Toolset& ts, std::string_view name,
                                              const json& args) {
    return Tool(ts, name).execute(ts.bind(base::Context::Background()), args.dump());
  }

  // The refusal of a call: its failure code and message.
  static std::pair<std::string, std::string> Refused(const agent::Toolset& ts, const json& args,
                                                     std::string_view tool = "create_document") {
    auto r = Call(ts, tool, args);
    // A refusal is a successful result that carries a failure code, so the model can read it and
    // try again. An error result means that the arguments themselves were invalid.
    EXPECT_TRUE(r.has_value()) << args.dump();
    if (!r) return {};
    EXPECT_FALSE(r->document.has_value());
    // A missing "error" key gives an empty message instead of an exception, so a call that
    // unexpectedly succeeds fails the caller's comparison.
    return {r->failure_code, json::parse(r->content).value("error", "")};
  }

  sh::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
};

TEST_F(ToolsTest, OffersTwoDeferredTools) {
  // The quote and the line break show that names and titles are escaped in the context, where each
  // document keeps to one line.
  agent::Document old{.id = "d-1", .name = "a \"b\".docx", .title = "T\n"};
  agent::Toolset ts = Tools({old});
  EXPECT_TRUE(ts.tools.empty());
  EXPECT_FALSE(ts.sources);
  EXPECT_FALSE(ts.prefetch);
  EXPECT_TRUE(ts.reminder.empty());
  ASSERT_EQ(ts.deferred.size(), 2u);
  EXPECT_EQ(ts.deferred[0].definition.name, "create_document");
  EXPECT_EQ(ts.deferred[0].definition.title, "Create document");
  EXPECT_EQ(ts.deferred[1].definition.name, "read_document");
  EXPECT_EQ(ts.deferred[1].definition.title, "Read document");
  for (const agent::Tool& t : ts.deferred) {
    EXPECT_EQ(t.stage, "making_document");
    EXPECT_TRUE(t.output);
  }
  // Only the prompt's length and opening are pinned, so an edit of its text has to update this
  // number too.
  EXPECT_EQ(ts.prompt.size(), 1058u);
  EXPECT_TRUE(ts.prompt.starts_with("# Documents\nWhen the user asks for a document,"));
  EXPECT_THAT(ts.deferred[0].definition.description,
              testing::StartsWith("Make a document from Markdown, without the user's approval;"));
  EXPECT_THAT(ts.deferred[0].definition.description,
              testing::EndsWith("with the path of a picture the user attached."));

  // The relative path is missing from the expected list and p0.png appears in its cleaned form,
  // although Attached() gives both otherwise.
  std::string d = dir_.path();
  std::string context =
      "Documents of this conversation, oldest first:\n- ID d-1: \"a \\\"b\\\".docx\", "
      "titled \"T\\n\"\nPictures the user attached in this conversation:\n- \"" +
      d + "/My Photo.png\"\n- \"" + d + "/logo.png\"\n- \"" + d + "/noise.png\"\n- \"" + d +
      "/huge.png\"\n- \"" + d + "/p0.png\"";
  // Only the start is compared, as p1.png to p20.png follow.
  EXPECT_THAT(ts.context, testing::StartsWith(context));
  // With nothing to list the context is empty, and without pictures their heading is left out as
  // well.
  EXPECT_EQ(Toolset({}).context, "");
  EXPECT_EQ(Toolset({.documents = {old}}).context,
            "Documents of this conversation, oldest first:\n- ID d-1: \"a \\\"b\\\".docx\", "
            "titled \"T\\n\"");

  // Compared as text, so property order, descriptions and the required list all count: a changed
  // argument must be changed here too.
  EXPECT_EQ(
      *toolcatalog::SchemaJSON(*ts.deferred[0].definition.arguments),
      R"({"type":"object","properties":{"accent":{"type":"string","description":"The color of titles and accents, as #RRGGBB; a blue when left out."},"logo":{"type":"string","description":"The path of an attached picture to show as a logo on the first page and on every slide."},"markdown":{"type":"string","description":"The document's whole content in Markdown.","minLength":1},"name":{"type":"string","description":"The document's file name, without folders, ending in .pdf, .docx, .pptx, .xlsx, or .md.","minLength":1},"slides":{"type":"boolean","description":"Lay a .pdf out as slides, for a deck the user wants as a PDF."},"title":{"type":"string","description":"The document's title, at the top of a PDF or Word document and on a presentation's first slide; leave it out when the Markdown starts with its own."},"version_of":{"type":"string","description":"The ID of a document of this conversation this is a new version of."}},"required":["markdown","name"],"additionalProperties":false})");
  EXPECT_EQ(
      *toolcatalog::SchemaJSON(*ts.deferred[1].definition.arguments),
      R"({"type":"object","properties":{"document_id":{"type":"string","description":"The document's ID.","minLength":1}},"required":["document_id"],"additionalProperties":false})");
}

TEST_F(ToolsTest, MakesADocument) {
  agent::Toolset ts = Tools();
  // The blanks around name, title, accent and logo must be trimmed, and so must the angle brackets
  // around the logo's path. The Markdown picture is written with %20 and has to be matched to the
  // attached file with a space in its name. The substr(1) drops the folder's leading slash, which
  // the literal before it already supplies.
  auto r =
      Call(ts, "create_document",
           {{"name", " report.DOCX "},
            {"title", " Q3 "},
            {"markdown", "# Q3\n\n![photo](</" + dir_.path().substr(1) + "/My%20Photo.png>)\n"},
            {"accent", " #102030 "},
            {"logo", " <" + dir_ / "logo.png" + "> "}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->failure_code, "") << r->content;
  ASSERT_TRUE(r->document.has_value());
  const agent::Document& d = *r->document;
  EXPECT_TRUE(base::Uuid::Parse(d.id).has_value());
  // In a UUID's text form, index 14 is the version digit, after 8 digits, a dash, 4 digits and a
  // dash; 4 means a random UUID.
  EXPECT_EQ(d.id[14], '4');
  EXPECT_EQ(d.name, "report.DOCX");
  EXPECT_EQ(d.title, "Q3");
  EXPECT_EQ(d.accent, "#102030");
  EXPECT_FALSE(d.slides);
  EXPECT_EQ(d.created, clock_->Now());
  EXPECT_FALSE(d.logo.empty());
  ASSERT_EQ(d.pictures.size(), 1u);
  // The key is the path as the Markdown writes it, with %20 still in it, not the decoded file
  // name. The logo is kept apart and does not count here.
  EXPECT_EQ(d.pictures.begin()->first, dir_.path() + "/My%20Photo.png");
  EXPECT_EQ(
      r->content,
      R"({"document_id":")" + d.id +
          R"(","name":"report.DOCX","status":"made; your answer shows it to preview and download, so do not repeat its content","title":"Q3"})");

  // The same turn reads it back and makes a version of it.
  auto read = Call(ts, "read_document", {{"document_id", d.id}});
  ASSERT_TRUE(read.has_value());
  // The model gets back only whether there is a logo, not its bytes.
  EXPECT_EQ(read->content, R"({"accent":"#102030","document_id":")" + d.id +
                               R"(","logo":true,"markdown":)" + json(d.markdown).dump() +
                               R"(,"name":"report.DOCX","slides":false,"title":"Q3"})");
  // The version leaves out accent and logo and takes both from its base, while the new name
  // changes the format from Word to Markdown.
  auto version =
      Call(ts, "create_document",
           {{"name", "report.md"}, {"markdown", d.markdown + "\nmore\n"}, {"version_of", d.id}});
  ASSERT_TRUE(version.has_value());
  ASSERT_TRUE(version->document.has_value()) << version->content;
  EXPECT_NE(version->document->id, d.id);
  EXPECT_EQ(version->document->accent, d.accent);
  EXPECT_EQ(version->document->logo, d.logo);
  EXPECT_EQ(version->document->pictures, d.pictures);
  // The base stays as it was.
  auto again = Call(ts, "read_document", {{"document_id", d.id}});
  EXPECT_EQ(again->content, read->content);
}

TEST_F(ToolsTest, RefusesWhatTheModelCanCorrect) {
  // One toolset serves all the cases, which works because a refused call leaves nothing behind for
  // the next.
  agent::Toolset ts = Tools();
  std::string not_attached = " is not a picture the user attached: a document shows only those";
  std::string d = dir_.path();
  std::string name_message =
      "give the document a file name without folders or the characters / \\ < > : \" | ? *";
  std::string pictures21;
  // Twenty-one different pictures, one past the limit.
  for (int i = 0; i < 21; ++i) pictures21 += "![p](" + d + "/p" + std::to_string(i) + ".png)\n\n";
  struct Case {
    json args;
    std::string code, message;
  };
  // Among the paths, sub/../../x climbs out of the folder once cleaned, so it matches nothing
  // attached. The one with %2e%2e is refused as q/../p1.png: dots that appear through
  // percent-decoding are not resolved, though cleaning them would give the attached p1.png. The
  // relative path is refused even though Attached() lists it. The case with a good logo and the
  // accent "blue" shows that an attached logo does not hide a bad color.
  const std::vector<Case> cases = {
      {{{"name", "a/b.pdf"}, {"markdown", "x"}}, "bad_name", name_message},
      {{{"name", ".pdf"}, {"markdown", "x"}}, "bad_name", name_message},
      {{{"name", "a:b.docx"}, {"markdown", "x"}}, "bad_name", name_message},
      {{{"name", "a\tb.docx"}, {"markdown", "x"}}, "bad_name", name_message},
      {{{"name", "report"}, {"markdown", "x"}},
       "unsupported_type",
       "name the document with .pdf, .docx, .pptx, .xlsx, or .md"},
      {{{"name", "report.txt"}, {"markdown", "x"}},
       "unsupported_type",
       "name the document with .pdf, .docx, .pptx, .xlsx, or .md"},
      {{{"name", "r.docx"}, {"markdown", "x"}, {"version_of", "nope"}},
       "document_not_found",
       "no document of this conversation has the ID \"nope\""},
      {{{"name", "r.docx"}, {"markdown", "```chart\n{}\n```"}},
       "bad_chart",
       "a chart block needs JSON with show_chart's arguments: type (area, bar, or line), title, "
       "labels, and series of one value per label"},
      {{{"name", "r.docx"}, {"markdown", "![x](/etc/passwd.png)"}},
       "bad_image",
       "/etc/passwd.png" + not_attached},
      {{{"name", "r.docx"}, {"markdown", "![x](" + d + "/sub/../../x/p1.png)"}},
       "bad_image",
       CleanPath(d + "/../x/p1.png") + not_attached},
      {{{"name", "r.docx"}, {"markdown", "![x](" + d + "/q/%2e%2e/p1.png)"}},
       "bad_image",
       d + "/q/../p1.png" + not_attached},
      {{{"name", "r.docx"}, {"markdown", "![x](relative/x.png)"}},
       "bad_image",
       "relative/x.png" + not_attached},
      {{{"name", "r.docx"}, {"markdown", "x"}, {"logo", d + "/huge.png"}},
       "bad_image",
       d + "/huge.png has 20971521 bytes, more than the 20971520 a picture may have"},
      {{{"name", "r.docx"}, {"markdown", "x"}, {"logo", d + "/p20.png"}, {"accent", "blue"}},
       "bad_color",
       "\"blue\" is not a color: write it as #RRGGBB"},
      {{{"name", "r.docx"}, {"markdown", "日本"}},
       "unsupported_letters",
       "the documents' fonts cannot write '日': write the document in Latin, Greek, or Cyrillic "
       "letters"},
      {{{"name", "r.docx"}, {"markdown", pictures21}},
       "too_many_pictures",
       "a document shows at most 20 pictures"},
      {{{"name", "r.docx"}, {"markdown", fixtures::ChartFences(21)}},
       "too_many_charts",
       "a document shows at most 20 charts"},
      {{{"name", "r.docx"}, {"markdown", "x"}, {"logo", d + "/noise.png"}},
       "too_large",
       "the pictures take "},
  };
  for (const Case& c : cases) {
    auto [code, message] = Refused(ts, c.args);
    EXPECT_EQ(code, c.code) << c.args.dump();
    // The size depends on the random picture, so only the message's form is fixed. The 500 KB in
    // it are the 512000 bytes of kMaxPicturesBytes divided by 1024.
    if (c.code == "too_large") {
      EXPECT_THAT(message, testing::MatchesRegex(
                               "the pictures take [0-9]+ KB, more than the 500 KB a document "
                               "holds: show fewer"));
    } else {
      EXPECT_EQ(message, c.message) << c.args.dump();
    }
  }
  // The message is already parsed from JSON here, so the backslash that remains comes from the
  // message's own quoting of the ID.
  auto [code, message] = Refused(ts, {{"document_id", "x\"y"}}, "read_document");
  EXPECT_EQ(code, "document_not_found");
  EXPECT_EQ(message, "no document of this conversation has the ID \"x\\\"y\"");

  // A refused call adds no document.
  EXPECT_EQ(Refused(ts, {{"document_id", "anything"}}, "read_document").first,
            "document_not_found");
}

TEST_F(ToolsTest, TheNameGivesTheFormatAndSlides) {
  // The render proves the format: ".xlsx" alone needs a table, and only page and slide formats
  // count charts.
  std::string charts = fixtures::ChartFences(21);
  // A row that expects a refusal leaves out the last two fields; they are read only when a
  // document was made.
  struct Case {
    std::string name;
    bool slides;
    std::string markdown;
    std::string code;  // empty: made
    std::string kept_name;
    bool made_slides;
  };
  // Twenty-one charts are one too many for .pdf and .pptx, yet an .xlsx takes them. A .pptx is
  // kept as slides although the call says false, while .pdf and .md keep what the call asked for.
  for (const Case& c : std::vector<Case>{
           {" report.PDF ", false, "x", "", "report.PDF", false},
           {" report.PDF ", false, charts, "too_many_charts"},
           {"report.PDF", true, "x", "", "report.PDF", true},
           {"book.XLSX", false, "x", "no_table"},
           {"book.XLSX", false, charts, "", "book.XLSX", false},
           {"deck.pptx", false, "x", "", "deck.pptx", true},
           {"deck.PPTX", false, "x", "", "deck.PPTX", true},
           {"deck.pptx", false, charts, "too_many_charts"},
           {"notes.md", true, "x", "", "notes.md", true},
           {"letter.docx", false, "x", "", "letter.docx", false},
       }) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.markdown.size()));
    agent::Toolset ts = Tools();
    auto r = Call(ts, "create_document",
                  {{"name", c.name}, {"slides", c.slides}, {"markdown", c.markdown}});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->failure_code, c.code) << r->content;
    if (!c.code.empty()) {
      EXPECT_FALSE(r->document.has_value());
      continue;
    }
    ASSERT_TRUE(r->document.has_value()) << r->content;
    EXPECT_EQ(r->document->name, c.kept_name);
    EXPECT_EQ(r->document->slides, c.made_slides);
    // Reading the document back shows that the trimmed name and the slides flag were stored, not
    // just returned by the first call.
    auto read = json::parse(Call(ts, "read_document", {{"document_id", r->document->id}})->content);
    EXPECT_EQ(read["name"], c.kept_name);
    EXPECT_EQ(read["slides"], c.made_slides);
  }
}

TEST_F(ToolsTest, TwentyPicturesAndOneShownTwice) {
  std::string md;
  for (int i = 0; i < 20; ++i) md += "![p](" + dir_.path() + "/p" + std::to_string(i) + ".png)\n\n";
  // A twenty-first reference, but to a picture already shown. The limit counts different pictures,
  // so the document is made with 20.
  md += "![again](" + dir_.path() + "/p3.png)\n";
  auto r = Call(Tools(), "create_document", {{"name", "r.md"}, {"markdown", md}});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->document.has_value()) << r->content;
  EXPECT_EQ(r->document->pictures.size(), 20u);
}

TEST_F(ToolsTest, InvalidArgumentsGoBackToTheAgent) {
  agent::Toolset ts = Tools();
  // In order: blank Markdown, a blank name, no name, an unknown key, a second value after the
  // object, and text that is not JSON. The blank strings satisfy the schema's minLength of 1 and
  // must still be turned down.
  for (std::string raw : {R"({"name":"a.md","markdown":"  \n"})", R"({"name":" ","markdown":"x"})",
                          R"({"markdown":"x"})", R"({"name":"a.md","markdown":"x","extra":1})",
                          R"({"name":"a.md","markdown":"x"} {})", "not json"}) {
    auto r = Tool(ts, "create_document").execute(ts.bind(base::Context::Background()), raw);
    ASSERT_FALSE(r.has_value()) << raw;
    EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments)) << raw;
  }
  auto r = Tool(ts, "read_document")
               .execute(ts.bind(base::Context::Background()), R"({"document_id":""})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
  // Arguments past 65,536 bytes never reach the Markdown limit.
  json big = {{"name", "a.md"}, {"markdown", std::string(65536, 'x')}};
  EXPECT_FALSE(
      Tool(ts, "create_document").execute(ts.bind(base::Context::Background()), big.dump()));
}

TEST_F(ToolsTest, MarkdownLimit) {
  // Calls Create directly, since the limit on the JSON arguments would stop Markdown of this size
  // before its own limit is checked.
  DocumentTools tools({});
  DocumentArguments args{.name = "a.md", .markdown = std::string(65536, 'x')};
  // Exactly kMaxMarkdownBytes is still accepted; the byte added next is the first one too many.
  EXPECT_TRUE(tools.Create(base::Context::Background(), args).has_value());
  args.markdown += 'x';
  auto refused = tools.Create(base::Context::Background(), args);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(RefusalCode(refused.error()), "too_large");
  EXPECT_EQ(refused.error().Message(),
            "the Markdown has 65537 bytes, more than the 65536 a document holds");
  // Refused calls add nothing; the one made document stays as it was.
  args.markdown = "x";
  args.version_of = "nope";
  EXPECT_FALSE(tools.Create(base::Context::Background(), args).has_value());
  ASSERT_EQ(tools.documents().size(), 1u);
  EXPECT_EQ(tools.documents()[0].markdown.size(), 65536u);
}

TEST_F(ToolsTest, AFileThatGrowsPastItsSizeIsReadNoFurtherThanTheLimit) {
  // A pipe has no size when it is opened; what comes through it is bounded by the read.
  std::string pipe = dir_ / "growing.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Needs its own thread, because opening a pipe waits until the other end is opened as well. The
  // 30000000 bytes are well past the limit.
  std::thread writer([&] { sh::Run("head -c 30000000 /dev/zero > " + sh::Quote(pipe)); });
  DocumentTools tools({.pictures = {pipe}});
  auto loaded = tools.LoadPicture(base::Context::Background(), pipe);
  // The writer ends once the reader has closed the pipe and its next write fails. If LoadPicture
  // returned without opening the pipe, the writer would keep waiting and this join would hang.
  writer.join();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(RefusalCode(loaded.error()), "bad_image");
  // The count is the limit plus one, not 30000000: reading stops at the first byte that proves the
  // file too large.
  EXPECT_EQ(loaded.error().Message(),
            pipe + " has 20971521 bytes, more than the 20971520 a picture may have");
}

TEST(CleanPathTest, ResolvesLexically) {
  // Surplus ".." elements stop at the root of an absolute path, so /a/b/../../../c is /c, but stay
  // in a relative one, so a/../../b is ../b.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"/a//b/./c/", "/a/b/c"},
                                                                         {"/a/b/../../../c", "/c"},
                                                                         {"a/../../b", "../b"},
                                                                         {"", "."},
                                                                         {"/", "/"},
                                                                         {"/..", "/"},
                                                                         {"./", "."}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

}  // namespace
}  // namespace ostrel::document
