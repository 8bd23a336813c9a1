/*
 * Runs the cloud retrieval against a fake cloud service and checks both directions of the mapping:
 * what request reaches the cloud, and what result or error the caller gets. A test scripts a fake
 * method with Answer or Fail, makes the call, then reads the recorded requests; a later Answer or
 * Fail replaces the earlier one. Ids are the thread through the tests: callers see and pass them
 * with the "cloud:" prefix, while the cloud sees and sends them bare. The listing tests add the
 * paging arithmetic, and the last test puts the retrieval behind the multi-location one to check
 * routing by prefix.
 */
#include "cloudindex/cloudindex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "cloud/v2_fixture_test.h"
#include "index/entity.h"
#include "index/errors.h"
#include "index/find.h"
#include "ingest/card.h"
#include "json/json.h"
#include "retrieval/multi.h"

namespace ostrel::cloudindex {
namespace {

using cloud::testing::Cloud;
using cloud::testing::kOrg;
using ::testing::ElementsAre;

// Bare ids, as the cloud knows them. Tests prepend "cloud:" for what a caller passes or gets, and
// compare the recorded requests with these constants unchanged, so a prefix that leaks to the
// cloud or is lost on the way back shows up.
constexpr char kSource[] = "5b4d2f0e-3c1a-4e8b-9f6d-7a2c1e0b9d84";
constexpr char kDoc[] = "a3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Leaves the nanoseconds at zero, so the result is a whole second in UTC.
google::protobuf::Timestamp At(int64_t seconds) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  return t;
}

// client_, ctx_ and v2_ come from the base fixture.
class CloudIndexTest : public cloud::testing::V2Test {
 protected:
  // Builds a new retrieval on each call, limited to kSource. The scripted answers and recorded
  // requests belong to the fake service, so they carry over from one Bound() to the next within a
  // test.
  std::unique_ptr<Retrieval> Bound() {
    return New(*client_, kOrg, std::string("cloud:") + kSource);
  }
  fakecloud::CloudSearchService& search() { return v2_.cloud_search; }
};

// The sources are sent with s2 before s1, so a result sorted by id or by name would fail the
// ordered match below. The third field of Searchable is the indexing mark: true for the INDEXING
// state, false for INDEXED.
TEST_F(CloudIndexTest, SourcesKeepTheCloudsOrderAndMarkIndexing) {
  v2::ListCloudScopeResponse answer;
  auto* a = answer.add_sources();
  a->set_id("s2");
  a->set_name("Drive: Fatture");
  a->set_state(v2::CLOUD_SOURCE_STATE_INDEXING);
  auto* b = answer.add_sources();
  b->set_id("s1");
  b->set_name("OneDrive: Contratti");
  b->set_state(v2::CLOUD_SOURCE_STATE_INDEXED);
  search().list_cloud_scope.Answer(answer);
  auto sources = Sources(ctx_, *client_, kOrg);
  ASSERT_TRUE(sources) << sources.error().Message();
  EXPECT_THAT(*sources, ElementsAre(index::Searchable{"cloud:s2", "Drive: Fatture", true},
                                    index::Searchable{"cloud:s1", "OneDrive: Contratti", false}));
  ASSERT_EQ(search().list_cloud_scope.requests().size(), 1u);
  EXPECT_EQ(search().list_cloud_scope.requests()[0].organization_id(), kOrg);

  // Replaces the answer scripted above; the same call now has to return the cloud's own code
  // instead of an empty list.
  search().list_cloud_scope.Fail(Cloud(base::Code::kPermissionDenied, "not a member"));
  auto refused = Sources(ctx_, *client_, kOrg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::kPermissionDenied);
}

TEST_F(CloudIndexTest, SearchMapsHitsAndSkippedParts) {
  v2::SearchCloudResponse answer;
  auto* h = answer.add_hits();
  h->set_document_id(kDoc);
  h->set_source_id(kSource);
  h->set_provider(v2::CLOUD_PROVIDER_MICROSOFT);
  h->set_name("affitto.pdf");
  h->set_path("Casa/2025");
  h->set_page_index(2);
  h->set_page_count(7);
  h->set_excerpt("canone mensile");
  h->set_web_url("https://files.example/affitto");
  *h->mutable_modified_at() = At(1735689599);  // 2024-12-31T23:59:59Z
  // A hit with little set: no name, path, page or modification time, and a provider number that
  // maps to no name. It has to stay in the results with an empty provider, not be dropped or fail
  // the search.
  auto* other = answer.add_hits();
  other->set_document_id("d2");
  other->set_source_id("s9");
  other->set_provider(static_cast<v2::CloudProvider>(9));
  // Both reasons contain the word "timeout", but only the first ends with it. The first is
  // reported as "timeout" and the second as "failed", so finding the word somewhere in the text is
  // not enough. The cloud's own wording does not reach the caller.
  answer.add_skipped()->set_reason("drive: deadline timeout");
  answer.add_skipped()->set_reason("timeout while listing; gave up");
  search().search_cloud.Answer(answer);

  auto found = Bound()->Search(
      ctx_, {.query = "affitto", .period = {"2025-01-01", "2025-06-30"}, .folder = "Casa"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->hits.size(), 2u);
  // Compares the whole struct, so a newly mapped field has to be added here too. The date is taken
  // in UTC: one second before midnight still gives 2024-12-31, where a zone ahead of UTC would
  // give 2025-01-01.
  EXPECT_EQ(found->hits[0], (index::SearchHit{.source_id = std::string("cloud:") + kSource,
                                              .document_id = std::string("cloud:") + kDoc,
                                              .name = "affitto.pdf",
                                              .folder = "Casa/2025",
                                              .page_index = 2,
                                              .page_count = 7,
                                              .added = "2024-12-31",
                                              .excerpt = "canone mensile",
                                              .provider = "microsoft",
                                              .url = "https://files.example/affitto"}));
  EXPECT_EQ(found->hits[1].document_id, "cloud:d2");
  EXPECT_EQ(found->hits[1].provider, "");
  // An unset modified_at reads as zero seconds, which formats as the epoch day and not as an empty
  // string.
  EXPECT_EQ(found->hits[1].added, "1970-01-01");
  EXPECT_THAT(found->skipped, ElementsAre(index::Skipped{"Cloud storage", "timeout"},
                                          index::Skipped{"Cloud storage", "failed"}));
  EXPECT_TRUE(found->not_read.empty());

  auto sent = search().search_cloud.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].organization_id(), kOrg);
  EXPECT_EQ(sent[0].query(), "affitto");
  EXPECT_EQ(sent[0].date_from(), "2025-01-01");
  EXPECT_EQ(sent[0].date_to(), "2025-06-30");
  EXPECT_EQ(sent[0].folder(), "Casa");
  EXPECT_THAT(sent[0].source_ids(), ElementsAre(kSource));
  // The caller gave no limit; the engine's own one goes out with the request.
  EXPECT_EQ(sent[0].limit(), index::kSearchLimit);
}

// The binding is decided once, in New, and has to hold for the three queries alike. "cloud:abc"
// sends the single id "abc"; an empty id, "7" and "attachments" send an empty list, which means
// every cloud source of the organization and not none.
TEST_F(CloudIndexTest, OnlyACloudSourceIdBindsTheQueries) {
  struct Case {
    const char* source_id;
    std::vector<std::string> sent;
  } cases[] = {{"cloud:abc", {"abc"}}, {"", {}}, {"7", {}}, {"attachments", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_id);
    auto r = New(*client_, kOrg, c.source_id);
    ASSERT_TRUE(r->Search(ctx_, {.query = "q"}));
    ASSERT_TRUE(r->FindDocuments(ctx_, {.type = "invoice"}));
    ASSERT_TRUE(r->Entity(ctx_, {.name = "Acme"}));
    // auto copies the repeated field here, so begin() and end() below come from one container that
    // lives to the end of the loop body. back() picks this case's request, since those of the
    // earlier cases are still recorded.
    auto search_sent = search().search_cloud.requests().back().source_ids();
    auto find_sent = search().find_cloud_documents.requests().back().source_ids();
    auto entity_sent = search().get_cloud_entity.requests().back().source_ids();
    EXPECT_EQ(std::vector<std::string>(search_sent.begin(), search_sent.end()), c.sent);
    EXPECT_EQ(std::vector<std::string>(find_sent.begin(), find_sent.end()), c.sent);
    EXPECT_EQ(std::vector<std::string>(entity_sent.begin(), entity_sent.end()), c.sent);
  }
}

// These calls take an id from the caller, so the prefix is checked on this side, before a request
// is made. A refused id gives kErrNotFound, the same error as for a document that does not exist.
TEST_F(CloudIndexTest, IdsWithoutThePrefixNeverReachTheCloud) {
  auto r = Bound();
  // kDoc is a real document id that only lacks its prefix, and "Cloud:x" shows that the match is
  // case-sensitive. Being bound to a cloud source does not make a bare id acceptable.
  for (const char* id : {"", kDoc, "12", "Cloud:x", "attachments"}) {
    SCOPED_TRACE(id);
    auto doc = r->Document(ctx_, id);
    ASSERT_FALSE(doc);
    EXPECT_TRUE(doc.error().Is(index::kErrNotFound));
    auto pages = r->ReadPages(ctx_, id, {0});
    ASSERT_FALSE(pages);
    EXPECT_TRUE(pages.error().Is(index::kErrNotFound));
    auto listing = r->Index(ctx_, {.source_id = id});
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().Is(index::kErrNotFound));
  }
  // The error alone would not tell a local refusal from one made by the cloud; the empty request
  // lists do.
  EXPECT_TRUE(search().get_cloud_document.requests().empty());
  EXPECT_TRUE(search().read_cloud_pages.requests().empty());
  EXPECT_TRUE(search().list_cloud_files.requests().empty());
}

// Separates two groups. Calls about one given id (Document, ReadPages, Index) turn the cloud's
// NotFound into kErrNotFound and keep its code; the queries (Search, FindDocuments, Entity) name
// no single document, so there the same refusal stays a plain error.
TEST_F(CloudIndexTest, CloudRefusalsKeepTheirCode) {
  struct Case {
    const char* name;
    base::Code code;
    bool not_found;  // also kErrNotFound
  };
  const Case reads[] = {{"not found", base::Code::kNotFound, true},
                        {"denied", base::Code::kPermissionDenied, false},
                        {"unavailable", base::Code::kUnavailable, false}};
  const std::string id = std::string("cloud:") + kDoc;
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    base::Error refusal = Cloud(c.code, "the cloud says no");
    search().get_cloud_document.Fail(refusal);
    search().read_cloud_pages.Fail(refusal);
    search().list_cloud_files.Fail(refusal);
    search().search_cloud.Fail(refusal);
    search().find_cloud_documents.Fail(refusal);
    search().get_cloud_entity.Fail(refusal);
    auto r = Bound();
    // Collects the errors under a label so that one loop can check them. A call that wrongly
    // succeeds adds nothing, and the size check below then stops the test.
    std::vector<std::pair<std::string, base::Error>> errors;
    if (auto d = r->Document(ctx_, id); !d) errors.emplace_back("document", d.error());
    if (auto p = r->ReadPages(ctx_, id, {1}); !p) errors.emplace_back("pages", p.error());
    if (auto l = r->Index(ctx_, {.source_id = std::string("cloud:") + kSource}); !l) {
      errors.emplace_back("index", l.error());
    }
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& [what, err] : errors) {
      SCOPED_TRACE(what);
      EXPECT_EQ(err.code(), c.code);
      EXPECT_EQ(err.Is(index::kErrNotFound), c.not_found);
      if (c.not_found) {
        // kErrNotFound is joined in front of the cloud's error, its text first and then a line
        // break, so the cloud's explanation is kept for the log or the user.
        EXPECT_EQ(err.Message(), "not found\n" + refusal.Message());
      }
    }
    // The queries pass every refusal on as it came, NotFound included.
    auto s = r->Search(ctx_, {.query = "q"});
    auto f = r->FindDocuments(ctx_, {});
    auto e = r->Entity(ctx_, {});
    ASSERT_FALSE(s);
    ASSERT_FALSE(f);
    ASSERT_FALSE(e);
    // Pointers into s, f and e, which outlive the loop, so the errors are checked in place without
    // copies.
    for (const base::Error* err : {&s.error(), &f.error(), &e.error()}) {
      EXPECT_EQ(err->code(), c.code);
      EXPECT_FALSE(err->Is(index::kErrNotFound));
    }
  }
}

// The document's name, page count, address and provider arrive once in the answer and have to be
// repeated on each page, because a SourcePage stands on its own.
TEST_F(CloudIndexTest, ReadPagesMapsTheCloudsPages) {
  v2::ReadCloudPagesResponse answer;
  answer.set_source_id(kSource);
  answer.set_name("affitto.pdf");
  answer.set_page_count(7);
  answer.set_web_url("https://files.example/affitto");
  answer.set_provider(v2::CLOUD_PROVIDER_GOOGLE);
  // Descending on purpose: the pages come back in the order 4, 1, and the request carries the
  // indices in that order too. Sorting on either side would fail the test.
  for (int i : {4, 1}) {
    auto* p = answer.add_pages();
    p->set_page_index(i);
    p->set_markdown("# pagina " + std::to_string(i));
  }
  search().read_cloud_pages.Answer(answer);
  const std::string id = std::string("cloud:") + kDoc;
  auto pages = Bound()->ReadPages(ctx_, id, {4, 1});
  ASSERT_TRUE(pages) << pages.error().Message();
  std::vector<agent::SourcePage> want;
  for (int i : {4, 1}) {
    // The citation holds the id as the caller passed it, prefix included, so it can be used for
    // another read. The source id comes bare in the answer and gets its prefix here.
    want.push_back({.citation = {id, i},
                    .kind = "index",
                    .index_source_id = std::string("cloud:") + kSource,
                    .document_name = "affitto.pdf",
                    .markdown = "# pagina " + std::to_string(i),
                    .url = "https://files.example/affitto",
                    .provider = "google",
                    .page_count = 7});
  }
  EXPECT_EQ(*pages, want);
  auto sent = search().read_cloud_pages.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].organization_id(), kOrg);
  EXPECT_EQ(sent[0].document_id(), kDoc);
  EXPECT_THAT(sent[0].page_indices(), ElementsAre(4, 1));
}

// An OutOfRange refusal does not carry the page count in a usable form, so ReadPages makes a
// second call, for the document, and returns a range error with the count found there: page 9
// asked, 3 pages reported.
TEST_F(CloudIndexTest, PagesOutOfRangeGiveThePageCount) {
  const std::string id = std::string("cloud:") + kDoc;
  search().read_cloud_pages.Fail(Cloud(base::Code::kOutOfRange, "page 9 of 3"));
  v2::GetCloudDocumentResponse doc;
  doc.set_page_count(3);
  search().get_cloud_document.Answer(doc);
  auto pages = Bound()->ReadPages(ctx_, id, {9});
  ASSERT_FALSE(pages);
  EXPECT_EQ(index::PageRangeCount(pages.error()), 3);
  ASSERT_EQ(search().get_cloud_document.requests().size(), 1u);
  EXPECT_EQ(search().get_cloud_document.requests()[0].document_id(), kDoc);

  // The document gone between the two calls.
  search().get_cloud_document.Fail(Cloud(base::Code::kNotFound, "deleted"));
  // read_cloud_pages still fails with OutOfRange from above; only the second call has changed. Its
  // NotFound has to win over the range error, as there is no page count left to give.
  auto gone = Bound()->ReadPages(ctx_, id, {9});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(index::kErrNotFound));
  EXPECT_FALSE(index::PageRangeCount(gone.error()));
}

// The cloud's description is JSON text that is parsed, changed and written again. The output is
// therefore compact with sorted keys at each level: "[1, 2]" loses its space and "a" moves before
// "b". The document_id in the text is overwritten, or added when absent, so the caller gets back
// the id it asked with and not "other".
TEST_F(CloudIndexTest, DocumentSetsTheAskedIdOverTheCloudsDescription) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: the call fails
  } cases[] = {
      {"sorted, id replaced",
       R"({"type":"invoice","document_id":"other","page_count":3,"card":{"b":1,"a":[1, 2]}})",
       R"({"card":{"b":1,"a":[1,2]},"document_id":"cloud:)" + std::string(kDoc) +
           R"(","page_count":3,"type":"invoice"})"},
      {"empty object", "{}", R"({"document_id":"cloud:)" + std::string(kDoc) + R"("})"},
      {"not json", "{\"type\":", ""},
      {"not an object", "[1,2]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::GetCloudDocumentResponse answer;
    answer.set_text(c.text);
    search().get_cloud_document.Answer(answer);
    auto doc = Bound()->Document(ctx_, std::string("cloud:") + kDoc);
    // The cloud call itself succeeds in these cases; it is the text that cannot be used. Malformed
    // JSON fails, and so does valid JSON that is not an object, since an id cannot be set on an
    // array.
    if (c.want.empty()) {
      EXPECT_FALSE(doc);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(*doc, c.want);
  }
  EXPECT_EQ(search().get_cloud_document.requests().back().document_id(), kDoc);
}

// Success with an empty list, not an error, so a caller that asks for figures with each page needs
// no special case for cloud documents.
TEST_F(CloudIndexTest, FiguresAreAlwaysEmpty) {
  auto figures = Bound()->Figures(ctx_, std::string("cloud:") + kDoc, 0);
  ASSERT_TRUE(figures);
  EXPECT_TRUE(figures->empty());
}

// A listing answer of n files whose names make each entry `name_runes` code points longer
// than a bare one; names use two-byte letters so code points and bytes differ.
v2::ListCloudFilesResponse Files(int n, int name_runes, int64_t total) {
  v2::ListCloudFilesResponse answer;
  for (int i = 0; i < n; ++i) {
    auto* f = answer.add_files();
    f->set_document_id("d" + std::to_string(i));
    std::string name;
    for (int k = 0; k < name_runes; ++k) name += "\xc3\xa8";  // è
    f->set_name(name);
    // Even entries have a folder and odd ones have none, which lets one listing cover both shapes
    // of an entry.
    f->set_path(i % 2 ? "" : "Fatture");
    f->set_page_count(i + 1);
    *f->mutable_modified_at() = At(1700000000);
  }
  // Set apart from n, so that a test can say the cloud holds more files than this answer brings.
  answer.set_total(total);
  return answer;
}

TEST_F(CloudIndexTest, ListingShapesItsEntries) {
  v2::ListCloudFilesResponse answer = Files(2, 1, 2);
  answer.mutable_files(0)->set_name("<a&b>");
  search().list_cloud_files.Answer(answer);
  auto page = Bound()->Index(ctx_, {.source_id = std::string("cloud:") + kSource,
                                    .offset = 0,
                                    .period = {"2023-01-01", "2023-12-31"},
                                    .text = "acqua"});
  ASSERT_TRUE(page) << page.error().Message();
  // Compared as text because key order and escaping matter here. The time 1700000000 falls on
  // 2023-11-14 in UTC. The second file has an empty path, so its entry has no "folder" key at all.
  // There is no next_offset, as 0 + 2 entries reach the total of 2.
  EXPECT_EQ(*page,
            R"({"documents":[{"document_id":"cloud:d0","name":"\u003ca\u0026b\u003e",)"
            R"("folder":"Fatture","page_count":1,"added":"2023-11-14"},)"
            R"({"document_id":"cloud:d1","name":"è","page_count":2,"added":"2023-11-14"}]})");
  auto sent = search().list_cloud_files.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].organization_id(), kOrg);
  EXPECT_EQ(sent[0].source_id(), kSource);
  EXPECT_EQ(sent[0].text(), "acqua");
  EXPECT_EQ(sent[0].date_from(), "2023-01-01");
  EXPECT_EQ(sent[0].date_to(), "2023-12-31");
  EXPECT_EQ(sent[0].offset(), 0);
  EXPECT_EQ(sent[0].limit(), kFilesPerIndexRead);
}

TEST_F(CloudIndexTest, ListingPagesByCodePointsAndFiles) {
  // The length of one entry in code points, from a listing of it alone.
  auto entry_runes = [&](int name_runes) {
    // Measures entry 0, which has a folder and one-digit numbers. Later entries differ by a few
    // characters: odd ones lack the folder, and from d10 on the id is longer.
    search().list_cloud_files.Answer(Files(1, name_runes, 1));
    auto one = Bound()->Index(ctx_, {.source_id = "cloud:s"});
    EXPECT_TRUE(one);
    // Key order aside, nlohmann writes these entries as compactly as the listing does.
    auto doc = nlohmann::json::parse(*one)["documents"][0].dump();
    return static_cast<int64_t>(base::RuneCount(doc));
  };
  const int64_t small = entry_runes(1000);  // about 1,060 code points, 2,060 bytes
  // Rounds down to the number of whole entries that fit in a page. Counting bytes instead of code
  // points would give about half as many, because each è takes two bytes; that is why the names
  // are long and not ASCII.
  const int64_t fit = index::kIndexPageRunes / small;
  // next_offset is the offset plus the entries placed on the page, and appears only while that is
  // below the total. At 400 with 5 entries, 405 is below 900 and is given; at 0 with 5 of 5 it is
  // left out. When the limit cuts the page, the count is of entries placed, not of the 40 files
  // received, or the rest would be skipped. A first entry over the limit is still placed, since an
  // empty page would leave the offset where it was.
  struct Case {
    const char* name;
    int files;
    int name_runes;
    int32_t offset;
    int64_t total;
    size_t want_entries;
    std::optional<int64_t> want_next;
  } cases[] = {
      {"all fit, last page", 5, 1000, 0, 5, 5, std::nullopt},
      {"all fit, more in the cloud", 5, 1000, 400, 900, 5, 405},
      {"limit ends the page", 40, 1000, 0, 40, static_cast<size_t>(fit), fit},
      {"limit past an offset", 40, 1000, 30, 70, static_cast<size_t>(fit), 30 + fit},
      {"a too long first entry joins alone", 3, 20000, 0, 3, 1, 1},
      {"no files", 0, 1, 0, 0, 0, std::nullopt},
      {"no files past the end", 0, 1, 50, 10, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    search().list_cloud_files.Answer(Files(c.files, c.name_runes, c.total));
    auto page = Bound()->Index(ctx_, {.source_id = "cloud:s", .offset = c.offset});
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(search().list_cloud_files.requests().back().offset(), c.offset);
    auto parsed = nlohmann::json::parse(*page);
    // On a non-const json, operator[] yields null for a missing key as well, so a null list, an
    // absent one and an empty one all count as zero entries.
    size_t entries = parsed["documents"].is_null() ? 0 : parsed["documents"].size();
    EXPECT_EQ(entries, c.want_entries);
    int64_t runes = 0;
    if (entries > 0) {
      for (const auto& e : parsed["documents"]) runes += base::RuneCount(e.dump());
      // A lone entry may exceed the limit, as in the case with the 20000-letter name, so the bound
      // is checked only from two entries on.
      if (entries > 1) {
        EXPECT_LE(runes, index::kIndexPageRunes);
      }
      EXPECT_EQ(parsed["documents"][0]["document_id"], "cloud:d0");
    }
    if (c.want_next) {
      // The default of -1 is no valid offset: a missing next_offset fails the comparison instead
      // of throwing.
      EXPECT_EQ(parsed.value("next_offset", int64_t{-1}), *c.want_next);
    } else {
      EXPECT_FALSE(parsed.contains("next_offset"));
    }
  }
}

// Checks that the filters reach the cloud, that the cards become rows, and that the scan is
// computed on this side from those rows. group_by shapes the scan and is not among the request
// fields checked at the end.
TEST_F(CloudIndexTest, FindDocumentsMakesCardRowsAndTheScan) {
  v2::FindCloudDocumentsResponse answer;
  auto* a = answer.add_documents();
  a->set_document_id("d1");
  a->set_source_id("s1");
  a->set_name("fattura-03.pdf");
  // The doubled and trailing slashes must not show in the match's path, which becomes
  // "Fatture/2025/fattura-03.pdf".
  a->set_folder("Fatture//2025/");
  a->set_file_id("f1");
  // The card carries an "extra" key that is not expected to stop decoding, so the cloud may add
  // fields to its cards before this side knows them.
  a->set_card_json(R"({"type":"invoice","title":"Acqua marzo","date":"2025-03-01",)"
                   R"("parties":[{"name":"Acque Srl","role":"supplier","page_index":0}],)"
                   R"("total":{"label":"totale","value":120.5,"currency":"EUR","page_index":0},)"
                   R"("summary":"","extra":true})");
  // Without a file_id, the match takes the prefixed document id as its file, so it is never blank;
  // without a folder, its path is the name alone, with no leading slash.
  auto* b = answer.add_documents();
  b->set_document_id("d2");
  b->set_source_id("s1");
  b->set_name("fattura-02.pdf");
  b->set_card_json(R"({"type":"invoice","title":"Acqua febbraio","date":"2025-02-01",)"
                   R"("total":{"label":"totale","value":99.5,"currency":"EUR","page_index":0},)"
                   R"("summary":""})");
  answer.set_truncated(true);
  search().find_cloud_documents.Answer(answer);

  index::FindArguments args{.type = "invoice",
                            .party = "Acque",
                            .party_role = "supplier",
                            .text = "acqua",
                            .folder = "Fatture",
                            .period = {"2025-01-01", "2025-12-31"},
                            .deadline_from = "2025-01-10",
                            .deadline_to = "2025-12-10",
                            .group_by = "month"};
  auto found = Bound()->FindDocuments(ctx_, args);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->matches.size(), 2u);
  EXPECT_EQ(found->matches[0].row.citation, (agent::Citation{"cloud:d1", 0}));
  EXPECT_EQ(found->matches[0].row.index_source_id, "cloud:s1");
  EXPECT_EQ(found->matches[0].row.document_name, "fattura-03.pdf");
  EXPECT_EQ(found->matches[0].file, "f1");
  EXPECT_EQ(found->matches[0].path, "Fatture/2025/fattura-03.pdf");
  EXPECT_EQ(found->matches[1].file, "cloud:d2");
  EXPECT_EQ(found->matches[1].path, "fattura-02.pdf");
  EXPECT_TRUE(found->truncated);
  EXPECT_TRUE(found->skipped.empty());
  EXPECT_EQ(found->undated, 0);
  EXPECT_EQ(found->scan.documents, 2);
  EXPECT_EQ(found->scan.rows.size(), 2u);
  EXPECT_EQ(found->scan.group_by, "month");
  // The scan is the shared one over the same rows: cloud and local documents total alike.
  std::vector<index::Match> want;
  // Builds the expected matches from the same card texts with the shared CardRow, so the
  // comparison covers the decoding and the ids but leaves the totals to the shared code.
  for (const v2::FoundCloudDocument& d : answer.documents()) {
    ingest::Card card;
    ASSERT_TRUE(json::Decode(d.card_json(), &card, {.allow_unknown_fields = true}));
    agent::ScanRow base{.citation = {"cloud:" + d.document_id(), 0},
                        .index_source_id = "cloud:" + d.source_id(),
                        .document_name = d.name()};
    want.push_back({index::CardRow(base, card, args.group_by), "", ""});
  }
  // File and path are filled in by hand because they come from the cloud's document and not from
  // its card.
  want[0].file = "f1";
  want[0].path = "Fatture/2025/fattura-03.pdf";
  want[1].file = "cloud:d2";
  want[1].path = "fattura-02.pdf";
  // The two fallbacks differ on purpose: if both values failed to marshal, equal ones would let
  // the test pass.
  EXPECT_EQ(json::Marshal(found->scan).value_or("?"),
            json::Marshal(index::FindScan(args, want)).value_or("!"));
  // Guards the comparison above, which would also hold between two scans without totals.
  EXPECT_FALSE(found->scan.totals.empty());

  auto sent = search().find_cloud_documents.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].organization_id(), kOrg);
  EXPECT_EQ(sent[0].type(), "invoice");
  EXPECT_EQ(sent[0].party(), "Acque");
  EXPECT_EQ(sent[0].party_role(), "supplier");
  EXPECT_EQ(sent[0].text(), "acqua");
  EXPECT_EQ(sent[0].folder(), "Fatture");
  EXPECT_EQ(sent[0].date_from(), "2025-01-01");
  EXPECT_EQ(sent[0].date_to(), "2025-12-31");
  EXPECT_EQ(sent[0].deadline_from(), "2025-01-10");
  EXPECT_EQ(sent[0].deadline_to(), "2025-12-10");

  // A card the cloud sends broken fails the whole call.
  answer.mutable_documents(1)->set_card_json("{\"type\":");
  search().find_cloud_documents.Answer(answer);
  EXPECT_FALSE(Bound()->FindDocuments(ctx_, args));
}

// Sets the relation's fields to distinct values so that two swapped ones would show, then compares
// with the shared EntityScan over one expected row. Only the document and source ids change on the
// way, gaining their prefix.
TEST_F(CloudIndexTest, EntityMakesOneRowPerRelation) {
  v2::GetCloudEntityResponse answer;
  auto* r = answer.add_relations();
  r->set_entity("Studio Rossi");
  r->set_relation("supplier");
  r->set_name("Acque Srl");
  r->set_type("company");
  r->add_also_named("Acque S.r.l.");
  r->set_vat_id("IT01234567890");
  r->set_documents(4);
  r->set_last_date("2025-03-01");
  r->set_document_id("d1");
  r->set_source_id("s1");
  r->set_document_name("fattura-03.pdf");
  r->set_page_index(1);
  search().get_cloud_entity.Answer(answer);

  index::EntityArguments args{.name = "Acque"};
  auto found = Bound()->Entity(ctx_, args);
  ASSERT_TRUE(found) << found.error().Message();
  index::EntityRow want{.entity = "Studio Rossi",
                        .relation = "supplier",
                        .name = "Acque Srl",
                        .type = "company",
                        .also_named = {"Acque S.r.l."},
                        .vat_id = "IT01234567890",
                        .documents = 4,
                        .last_date = "2025-03-01",
                        .document_id = "cloud:d1",
                        .source_id = "cloud:s1",
                        .document_name = "fattura-03.pdf",
                        .page_index = 1};
  EXPECT_EQ(found->scan, index::EntityScan(args, {want.Row()}));
  ASSERT_EQ(found->scan.rows.size(), 1u);
  // The row cites the page the relation was found on, here 1, unlike card rows, which cite page 0.
  // matches stays empty because the result is made of relations and not of documents.
  EXPECT_EQ(found->scan.rows[0].citation, (agent::Citation{"cloud:d1", 1}));
  EXPECT_TRUE(found->matches.empty());
  EXPECT_TRUE(found->skipped.empty());
  auto sent = search().get_cloud_entity.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].organization_id(), kOrg);
  EXPECT_EQ(sent[0].name(), "Acque");
}

// Registers the retrieval under the "cloud:" prefix and goes through the combined one. The prefix
// must survive that route: it selects the location, and it is taken off only when the cloud
// request is made, so the request still carries the bare kDoc.
TEST_F(CloudIndexTest, SeveralLocationsRouteCloudIdsHere) {
  v2::ReadCloudPagesResponse pages;
  pages.set_source_id(kSource);
  pages.set_name("affitto.pdf");
  pages.set_page_count(2);
  auto* p = pages.add_pages();
  p->set_page_index(1);
  p->set_markdown("canone");
  search().read_cloud_pages.Answer(pages);
  v2::SearchCloudResponse hits;
  hits.add_hits()->set_document_id(kDoc);
  search().search_cloud.Answer(hits);

  auto multi = retrieval::Multi({{std::string(retrieval::kCloudStorage),
                                  "cloud:", std::shared_ptr(Bound()), retrieval::kCloudTimeout}},
                                nullptr);
  const std::string id = std::string("cloud:") + kDoc;
  auto read = multi->ReadPages(ctx_, id, {1});
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].citation, (agent::Citation{id, 1}));
  EXPECT_EQ((*read)[0].markdown, "canone");
  EXPECT_EQ(search().read_cloud_pages.requests().back().document_id(), kDoc);

  auto found = multi->Search(ctx_, {.query = "affitto"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->hits.size(), 1u);
  // The id from a search equals the one read above, so a hit can be opened through the same
  // combined retrieval.
  EXPECT_EQ(found->hits[0].document_id, id);

  // A local id finds no location to read it from, and the cloud is not asked.
  const size_t asked = search().read_cloud_pages.requests().size();
  // "42" matches no registered prefix. The request count taken before this call shows that the
  // error came without a request to the cloud.
  auto local = multi->ReadPages(ctx_, "42", {0});
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().Is(index::kErrNotFound));
  EXPECT_EQ(search().read_cloud_pages.requests().size(), asked);
}

}  // namespace
}  // namespace ostrel::cloudindex
