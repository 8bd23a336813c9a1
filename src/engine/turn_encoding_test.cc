#include "engine/turn_encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::engine {
namespace {

namespace ev1 = ostrel::engine::v1;

ev1::Step MakeStep(uint32_t number, std::string stage) {
  ev1::Step s;
  s.set_number(number);
  s.set_stage(std::move(stage));
  return s;
}

TEST(StoredFinished, KeepsEverythingButTheAnswerAndTheFailedFlag) {
  struct Case {
    const char* name;
    std::function<void(ev1::Finished&)> fill;
    std::string stored;
  };
  const Case cases[] = {
      {"stopped",
       [](ev1::Finished& f) {
         f.set_answer("half an answer");
         f.set_failed(true);
         f.set_failure_code("stopped");
       },
       R"({"failureCode":"stopped"})"},
      {"unanswered", [](ev1::Finished&) {}, "{}"},
      {"characters kept as they are, but quotes, backslashes and controls",
       [](ev1::Finished& f) {
         f.set_failure_code("\xC3\xA9 ' = <>& \xE2\x80\xA8 \x7F \xF0\x9F\x98\x80 \" \\ / \x01\t\n");
       },
       "{\"failureCode\":\"\xC3\xA9 ' = <>& \xE2\x80\xA8 \x7F \xF0\x9F\x98\x80 \\\" \\\\ / "
       "\\u0001\\t\\n\"}"},
      {"blocks, citations and a pending call",
       [](ev1::Finished& f) {
         f.set_answer("The <b> total & tax");
         auto* b = f.add_blocks();
         b->set_markdown("Total <b>1 & 2</b>");
         b->add_citations(0);
         auto* c = f.add_citations();
         c->set_file_id("cloud:f1");
         c->set_page(3);
         c->set_location(ev1::SOURCE_LOCATION_CLOUD);
         f.mutable_pending()->set_tool("delete_file");
         auto* d = f.add_documents();
         d->set_id("d1");
         d->set_created_at_ms(1700000000000);
       },
       R"({"blocks":[{"markdown":"Total <b>1 & 2</b>","citations":[0]}],)"
       R"("citations":[{"fileId":"cloud:f1","page":3,"location":"SOURCE_LOCATION_CLOUD"}],)"
       R"("pending":{"tool":"delete_file"},"documents":[{"id":"d1","createdAtMs":"1700000000000"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ev1::Finished f;
    c.fill(f);
    auto stored = StoredFinished(f);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    EXPECT_EQ(*stored, c.stored);
    auto back = ReadStoredFinished(*stored);
    ASSERT_TRUE(back.has_value());
    ev1::Finished expected = f;
    expected.clear_answer();
    expected.clear_failed();
    EXPECT_EQ(back->SerializeAsString(), expected.SerializeAsString());
  }
}

TEST(StoredFinished, ReadingIgnoresUnknownFieldsAndRefusesMalformedJson) {
  auto read = ReadStoredFinished(R"({"failureCode":"interrupted","laterField":{"x":1}})");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->failure_code(), "interrupted");
  for (const char* bad : {"", "{", "[]", R"({"failureCode":7})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadStoredFinished(bad).has_value());
  }
}

TEST(Steps, EncodeWithTheirKeysInOrderAndOnlyWhatIsSet) {
  struct Case {
    const char* name;
    std::vector<ev1::Step> steps;
    std::string json;
  };
  ev1::Step full = MakeStep(2, "reading");
  full.set_detail("a <b> & c");
  full.set_result("3 pages");
  full.set_failed(true);
  full.set_failure_code("cloud_unreachable");
  full.set_done(true);
  auto* src = full.add_sources();
  src->set_name("R&D <plan>.pdf");
  src->set_page(1);
  const Case cases[] = {
      {"none", {}, "[]"},
      {"bare", {MakeStep(1, "search")}, R"([{"number":1,"stage":"search"}])"},
      {"every key",
       {full},
       R"([{"number":2,"stage":"reading","detail":"a \u003cb\u003e \u0026 c","result":"3 pages",)"
       R"("failed":true,"failure_code":"cloud_unreachable",)"
       R"("sources":[{"name":"R\u0026D \u003cplan\u003e.pdf","page":1}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = EncodeSteps(c.steps);
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    EXPECT_EQ(*json, c.json);
    auto back = DecodeSteps(*json);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    ASSERT_EQ(back->size(), c.steps.size());
    for (size_t i = 0; i < back->size(); ++i) {
      ev1::Step expected = c.steps[i];
      expected.set_done(true);
      EXPECT_EQ((*back)[i].SerializeAsString(), expected.SerializeAsString());
    }
  }
}

TEST(Steps, DecodeLenientlyAsToKeysButNotAsToShape) {
  auto read = DecodeSteps(
      R"([{"number":4,"stage":"web","later":[1,2],"sources":[{"url":"https://x.test","extra":1}]},{}])");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].number(), 4u);
  EXPECT_TRUE((*read)[0].done());
  EXPECT_FALSE((*read)[0].failed());
  ASSERT_EQ((*read)[0].sources_size(), 1);
  EXPECT_EQ((*read)[0].sources(0).url(), "https://x.test");
  EXPECT_EQ((*read)[1].stage(), "");
  EXPECT_TRUE((*read)[1].done());

  for (const char* bad :
       {"", "{}", "[1]", R"([{"number":"one"}])", R"([{"number":-1}])", R"([{"failed":"yes"}])",
        R"([{"sources":{}}])", R"([{"sources":["text"]}])", R"([{"sources":[{"page":"x"}]}])",
        R"([{"sources":[null]}])", R"([{"stage":"a"}] [])", R"([{"stage":"a"},)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeSteps(bad).has_value());
  }
}

}  // namespace
}  // namespace ostrel::engine
