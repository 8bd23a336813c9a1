/*
 * Checks how an agent's answer turns into the message the app receives: citations with a location
 * and a page counted from 1, blocks that refer to citations by index, scans, and the states that
 * wait for the user. The tests build their answers and sources by hand and pass small fakes for
 * locating files and naming uploads, so no index or store is needed. PathLocator counts its calls,
 * which lets a test show that cloud and web citations are not looked up on this computer.
 */
#include "engine/chat/answer.h"

#include <gtest/gtest.h>

namespace ostrel::engine::chat {
namespace {

agent::AnswerCitation Cited(std::string id, int32_t page_index, std::string kind = "index") {
  agent::AnswerCitation c;
  c.citation = {std::move(id), page_index};
  c.kind = std::move(kind);
  // Reads the id back from the citation because `id` was moved from above and can no longer be
  // relied on.
  c.document_name = "doc " + c.citation.document_id;
  return c;
}

// Locates local files as "/files/<id>" with 9 pages and counts its calls.
struct PathLocator {
  int calls = 0;
  Locator Get() {
    // The lambda holds a pointer to this PathLocator, so the locator must outlive the message
    // being built.
    return [this](const base::Context&, v1::Citation& c) {
      ++calls;
      c.set_path("/files/" + c.file_id());
      c.set_page_count(9);
    };
  }
};

// Kind "web" wins even over a cloud id. For the other kinds here the id decides: "cloud:abc" is in
// the cloud, while "cloud:" with nothing after it counts as local.
TEST(AnswerTest, LocationFollowsKindThenCloudPrefix) {
  struct Case {
    std::string kind, id;
    v1::SourceLocation want;
  } cases[] = {
      {"web", "cloud:abc", v1::SOURCE_LOCATION_WEB},
      {"index", "cloud:abc", v1::SOURCE_LOCATION_CLOUD},
      {"file", "cloud:x", v1::SOURCE_LOCATION_CLOUD},
      {"index", "cloud:", v1::SOURCE_LOCATION_LOCAL},
      {"index", "doc-1", v1::SOURCE_LOCATION_LOCAL},
      {"", "", v1::SOURCE_LOCATION_LOCAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Location(c.kind, c.id), c.want) << c.kind << " " << c.id;
  }
}

TEST(AnswerTest, CitationsBlocksAndValueLinksReachTheApp) {
  agent::Answer a;
  // Page indices count from 0 and the app's pages from 1, so indices 0 and 4 are expected below as
  // pages 1 and 5.
  a.citations = {Cited("local-1", 0), Cited("cloud:remote", 4), Cited("w", 0, "web")};
  a.citations[0].excerpts = {"first passage", "second"};
  a.citations[2].url = "https://example.test/page";
  a.citations[2].provider = "example.test";
  agent::AnswerBlock b;
  // A value link is reduced to its label: "[1,200 EUR](#value-0-0)" leaves "1,200 EUR", in the
  // block and in the whole answer.
  b.markdown = "Total [1,200 EUR](#value-0-0) due.";
  b.citations = {0, 2};
  a.blocks = {b};
  a.text = "ignored when there are blocks";
  PathLocator loc;
  v1::Finished f = FinishedMessage(base::Context::Background(), a, loc.Get(), {});
  ASSERT_EQ(f.citations_size(), 3);
  EXPECT_EQ(f.citations(0).page(), 1u);
  // Of the two excerpts set above, the first becomes the quote.
  EXPECT_EQ(f.citations(0).quote(), "first passage");
  EXPECT_EQ(f.citations(0).path(), "/files/local-1");
  EXPECT_EQ(f.citations(0).page_count(), 9u);
  EXPECT_EQ(f.citations(1).page(), 5u);
  EXPECT_EQ(f.citations(1).location(), v1::SOURCE_LOCATION_CLOUD);
  EXPECT_EQ(f.citations(1).path(), "");
  EXPECT_EQ(f.citations(2).location(), v1::SOURCE_LOCATION_WEB);
  EXPECT_EQ(f.citations(2).url(), "https://example.test/page");
  EXPECT_EQ(f.citations(2).provider(), "example.test");
  EXPECT_EQ(loc.calls, 1);  // only the local citation is located
  ASSERT_EQ(f.blocks_size(), 1);
  EXPECT_EQ(f.blocks(0).markdown(), "Total 1,200 EUR due.");
  EXPECT_EQ(std::vector<uint32_t>(f.blocks(0).citations().begin(), f.blocks(0).citations().end()),
            (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(f.answer(), "Total 1,200 EUR due.");
}

// Of 80 rows, rows 0 to 49 count. Row 8 repeats row 7, which leaves 49 different citations; row 3
// is already entry 0 of the answer, so 48 are added to that one and the total is 49.
TEST(AnswerTest, AScanCitesItsFirstFiftyRowsOnceEach) {
  agent::Answer a;
  a.citations = {Cited("row-3", 3)};
  agent::Scan scan;
  for (int i = 0; i < 80; ++i) {
    agent::ScanRow row;
    row.citation = {"row-" + std::to_string(i), i};
    row.document_name = "Row " + std::to_string(i);
    scan.rows.push_back(row);
  }
  // Row 7 twice: one citation.
  scan.rows[8].citation = scan.rows[7].citation;
  a.scans = {scan};
  agent::AnswerBlock b;
  b.markdown = "table";
  b.scans = {0};
  a.blocks = {b};
  v1::Finished f = FinishedMessage(base::Context::Background(), a, {}, {});
  // 50 rows, one of them (row 3) already cited, one repeated.
  EXPECT_EQ(f.citations_size(), 49);
  EXPECT_EQ(f.blocks(0).citations_size(), 49);
  EXPECT_EQ(f.blocks(0).citations(3), 0u);  // row 3 reuses the answer's own citation
  // Row 0 is the first citation the scan adds, so it comes right after the answer's own at index
  // 0.
  EXPECT_EQ(f.citations(1).name(), "Row 0");
  EXPECT_EQ(f.citations(1).page(), 1u);
  for (const auto& c : f.citations()) EXPECT_NE(c.file_id(), "row-50");
}

TEST(AnswerTest, WhatWaitsForTheUserAndDocumentsAreCopied) {
  agent::Answer a;
  a.text = "Pick one";
  a.choices = agent::Choices{{"a", "b"}, true};
  a.pending = agent::PendingToolCall{.connector_id = "c1",
                                     .connector_name = "CRM",
                                     .tool = "delete",
                                     .title = "Delete",
                                     .arguments = R"({"id":1})",
                                     .destructive = true,
                                     .scopes = {"read"},
                                     .input = agent::PendingInput{.key = "k", .url = "u"},
                                     .cost = agent::Cost{7, true}};
  a.upload = agent::Upload{"ds", "Dataset", {{"f1", "one"}, {"f2", "two"}}};
  agent::Document doc;
  doc.id = "d1";
  doc.name = "report.docx";
  doc.markdown = "# Report";
  doc.pictures = {{"logo.png", std::string("\x89PNG", 4)}};
  a.documents = {doc};
  // Knows f1 only, so f2 falls out of the upload and one file is expected below.
  FileNamer namer = [](const base::Context&, const std::string& id) -> std::optional<ResolvedFile> {
    if (id == "f1") return ResolvedFile{"/p/one.pdf", "one.pdf"};
    return std::nullopt;
  };
  v1::Finished f = FinishedMessage(base::Context::Background(), a, {}, namer);
  EXPECT_TRUE(Waits(a));
  EXPECT_EQ(f.answer(), "Pick one");
  EXPECT_TRUE(f.choices().multiple());
  EXPECT_EQ(f.pending().connector_name(), "CRM");
  EXPECT_TRUE(f.pending().destructive());
  EXPECT_EQ(f.pending().input().url(), "u");
  EXPECT_EQ(f.pending().cost().credit_units(), 7);
  EXPECT_TRUE(f.pending().cost().per_minute());
  ASSERT_EQ(f.upload().files_size(), 1);
  EXPECT_EQ(f.upload().files(0).path(), "/p/one.pdf");
  ASSERT_EQ(f.documents_size(), 1);
  EXPECT_EQ(f.documents(0).markdown(), "# Report");
  EXPECT_EQ(f.documents(0).pictures().at("logo.png").size(), 4u);
  // Changes the message in place, so it has to follow the checks of the full markdown and
  // pictures. The name survives the cut.
  CutDocuments(f);
  EXPECT_EQ(f.documents(0).name(), "report.docx");
  EXPECT_EQ(f.documents(0).markdown(), "");
  EXPECT_TRUE(f.documents(0).pictures().empty());
  EXPECT_FALSE(Waits(agent::Answer{.text = "plain"}));
}

// A source without pages still uses up one of the 25 places: d0 to d24 are taken, d1 gives
// nothing, and the other 24 give pages 1 and 3 each. That is why index 2 already belongs to d2 and
// the last citation to d24.
TEST(AnswerTest, StepSourcesGiveOneCitationPerPageOfTheFirstSources) {
  std::vector<agent::EventSource> sources;
  for (int i = 0; i < 30; ++i) {
    sources.push_back({.document_id = "d" + std::to_string(i),
                       .document_name = "D",
                       .page_numbers = {1, 3},
                       .kind = "index"});
  }
  sources[1].page_numbers.clear();
  sources[2].kind = "web";
  sources[2].url = "https://w.test";
  PathLocator loc;
  auto got = StepSources(base::Context::Background(), sources, loc.Get());
  // 25 sources, one without pages: 24 * 2 citations.
  ASSERT_EQ(got.size(), 48);
  EXPECT_EQ(got[0].page(), 1u);
  EXPECT_EQ(got[1].page(), 3u);
  EXPECT_EQ(got[2].file_id(), "d2");
  EXPECT_EQ(got[2].location(), v1::SOURCE_LOCATION_WEB);
  EXPECT_EQ(got[2].path(), "");
  EXPECT_EQ(got[0].path(), "/files/d0");
  EXPECT_EQ(got.rbegin()->file_id(), "d24");
}

}  // namespace
}  // namespace ostrel::engine::chat
