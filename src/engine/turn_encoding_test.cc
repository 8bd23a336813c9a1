/*
 * Pins the exact stored text of turn results and steps, then reads that text back and compares the
 * messages. The tables pair a message with the JSON it must produce, so a change of key order,
 * escaping or number format shows up as a failed comparison. Further tests cover text that is not
 * UTF-8, unknown keys that must be ignored and malformed input that must be refused. Round trips
 * are compared by serialized bytes, after adjusting the expected message for what the stored form
 * leaves out.
 */
#include "engine/turn_encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::engine {
namespace {

namespace ev1 = ostrel::engine::v1;

// Leaves the done flag unset, which the expected messages below have to make up for, since
// decoding sets it.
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
         // Neither the answer nor the failed flag may appear in the stored text, while the failure
         // code stays.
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
         // Angle brackets and ampersands stay plain in a stored result, unlike in the steps
         // column, where they are escaped.
         b->set_markdown("Total <b>1 & 2</b>");
         // A zero inside a repeated field is written, giving [0], though a single field left at
         // zero is omitted.
         b->add_citations(0);
         auto* c = f.add_citations();
         c->set_file_id("cloud:f1");
         c->set_page(3);
         // Enum values are stored by name, so renaming one would change the stored text.
         c->set_location(ev1::SOURCE_LOCATION_CLOUD);
         f.mutable_pending()->set_tool("delete_file");
         auto* d = f.add_documents();
         d->set_id("d1");
         // 64-bit integers are written as quoted strings, while the 32-bit page above stays a bare
         // number.
         d->set_created_at_ms(1700000000000);
       },
       R"({"blocks":[{"markdown":"Total <b>1 & 2</b>","citations":[0]}],)"
       R"("citations":[{"fileId":"cloud:f1","page":3,"location":"SOURCE_LOCATION_CLOUD"}],)"
       R"("pending":{"tool":"delete_file"},"documents":[{"id":"d1","createdAtMs":"1700000000000"}]})"},
      {"every kind of part",
       [](ev1::Finished& f) {
         f.set_answer("ignored");
         // The first block cites 0 and 2, the second 1 and 2, which gives the lists [0,2] and
         // [1,2].
         for (int i = 0; i < 2; ++i) {
           auto* b = f.add_blocks();
           b->set_markdown(i == 0 ? "# Totals\n\n| a | b |" : "See the chart.");
           b->add_citations(static_cast<uint32_t>(i));
           b->add_citations(2);
         }
         auto* local = f.add_citations();
         local->set_file_id("f7");
         local->set_name("Q3 \xE2\x80\x94 report.pdf");
         local->set_path("/home/a/Q3 report.pdf");
         local->set_page(12);
         local->set_page_count(40);
         local->set_quote("\"net\" 4\t200 \xE2\x82\xAC\b\f\r\x1f\x7f \xE2\x80\xA9");
         local->set_location(ev1::SOURCE_LOCATION_LOCAL);
         auto* web = f.add_citations();
         web->set_url("https://example.test/a?b=1&c=<2>");
         // Provider is set before location but printed after it: the order of the setters has no
         // effect on the stored order.
         web->set_provider("web");
         web->set_location(ev1::SOURCE_LOCATION_WEB);
         // A citation with one field set gives an object with one key; the unset page and location
         // leave no trace.
         f.add_citations()->set_file_id("cloud:9");
         f.mutable_choices()->add_options("Yes");
         // The compiler turns this escape into the character itself, so the expected text holds
         // its two UTF-8 bytes.
         f.mutable_choices()->add_options("No, keep \u00e9");
         f.mutable_choices()->set_multiple(true);
         // The schema is JSON held as text, so its quotes are escaped once more rather than nested
         // as an object.
         f.mutable_form()->set_schema(R"({"type":"object"})");
         auto* chart = f.add_charts();
         chart->set_type("bar");
         chart->set_title("Revenue");
         chart->add_labels("Q1");
         chart->add_labels("Q2");
         auto* series = chart->add_series();
         series->set_name("2026");
         // Covers the number formats: 1e21 gains a plus sign, 3.0 loses its fraction and negative
         // zero keeps its sign. One third needs 17 digits to read back as the same double, while
         // 15 are enough for the smallest one, 5e-324.
         for (double v : {0.1, -2.5, 1e21, 1234567.891, 0.0, -0.0, 3.0, 1.0 / 3, 5e-324}) {
           series->add_values(v);
         }
         auto* pending = f.mutable_pending();
         pending->set_connector_id("c1");
         pending->set_connector_name("Mail");
         pending->set_tool("send_mail");
         pending->set_title("Send a mail");
         pending->set_arguments(R"({"to":"a@b.test"})");
         pending->set_destructive(true);
         pending->set_sign_in(true);
         pending->add_scopes("mail.send");
         pending->mutable_input()->set_key("k1");
         pending->mutable_input()->set_mode("form");
         // This is -(2^53 + 1), which a double cannot hold. The quoted form keeps every digit.
         pending->mutable_cost()->set_credit_units(-9007199254740993);
         pending->mutable_cost()->set_per_minute(true);
         pending->set_proposal(true);
         for (const char* status : {"done", "pending"}) {
           auto* step = f.add_plan();
           step->set_title(std::string("Step ") + status);
           step->set_status(status);
         }
         f.mutable_review()->set_dataset_id("ds1");
         f.mutable_review()->add_file_ids("x1");
         f.mutable_upload()->set_dataset_id("ds2");
         f.mutable_upload()->set_dataset_name("Invoices");
         f.mutable_upload()->add_files()->set_path("/tmp/a.pdf");
         f.set_failure_code("cloud_unreachable");
         auto* d = f.add_documents();
         d->set_id("d2");
         d->set_name("Deck");
         d->set_title("Deck");
         d->set_markdown("# One\n---\n# Two");
         d->set_slides(true);
         d->set_accent("#112233");
         // The length is passed because the bytes contain a NUL, at which a plain literal would
         // end. Bytes are stored as base64 with "+" and "/": these 12 need no padding, whereas the
         // 4 bytes of the picture below end in "==".
         d->set_logo(std::string("\x89PNG\r\n\x1a\n\0\xfb\xff\xbf", 12));
         (*d->mutable_pictures())["chart-1"] = std::string("\0\1\2\xfe", 4);
         d->set_created_at_ms(1700000000123);
       },
       "{\"blocks\":[{\"markdown\":\"# Totals\\n\\n| a | b |\",\"citations\":[0,2]},{\"markdown"
       "\":\"See the chart.\",\"citations\":[1,2]}],\"citations\":[{\"fileId\":\"f7\",\"name\":"
       "\"Q3 \xE2\x80\x94 report.pdf\",\"path\":\"/home/a/Q3 report.pdf\",\"page\":12,\"pageCoun"
       "t\":40,\"quote\":\"\\\"net\\\" 4\\t200 \xE2\x82\xAC\\b\\f\\r\\u001f\x7F \xE2\x80\xA9\","
       "\"location\":\"SOURCE_LOCATION_LOCAL\"},{\"url\":\"https://example.test/a?b=1&c=<2>\",\""
       "location\":\"SOURCE_LOCATION_WEB\",\"provider\":\"web\"},{\"fileId\":\"cloud:9\"}],\"cho"
       "ices\":{\"options\":[\"Yes\",\"No, keep \xC3\xA9\"],\"multiple\":true},\"form\":{\"schem"
       "a\":\"{\\\"type\\\":\\\"object\\\"}\"},\"charts\":[{\"type\":\"bar\",\"title\":\"Revenue"
       "\",\"labels\":[\"Q1\",\"Q2\"],\"series\":[{\"name\":\"2026\",\"values\":[0.1,-2.5,1e+21,"
       "1234567.891,0,-0,3,0.33333333333333331,4.94065645841247e-324]}]}],\"pending\":{\"connect"
       "orId\":\"c1\",\"connectorName\":\"Mail\",\"tool\":\"send_mail\",\"title\":\"Send a mail"
       "\",\"arguments\":\"{\\\"to\\\":\\\"a@b.test\\\"}\",\"destructive\":true,\"signIn\":true,"
       "\"scopes\":[\"mail.send\"],\"input\":{\"key\":\"k1\",\"mode\":\"form\"},\"proposal\":tru"
       "e,\"cost\":{\"creditUnits\":\"-9007199254740993\",\"perMinute\":true}},\"plan\":[{\"titl"
       "e\":\"Step done\",\"status\":\"done\"},{\"title\":\"Step pending\",\"status\":\"pending"
       "\"}],\"review\":{\"datasetId\":\"ds1\",\"fileIds\":[\"x1\"]},\"upload\":{\"datasetId\":"
       "\"ds2\",\"datasetName\":\"Invoices\",\"files\":[{\"path\":\"/tmp/a.pdf\"}]},\"failureCod"
       "e\":\"cloud_unreachable\",\"documents\":[{\"id\":\"d2\",\"name\":\"Deck\",\"title\":\"De"
       "ck\",\"markdown\":\"# One\\n---\\n# Two\",\"slides\":true,\"accent\":\"#112233\",\"logo"
       "\":\"iVBORw0KGgoA+/+/\",\"pictures\":{\"chart-1\":\"AAEC/g==\"},\"createdAtMs\":\"170000"
       "0000123\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ev1::Finished f;
    c.fill(f);
    auto stored = StoredFinished(f);
    // Ends the whole test, because the comparisons below need a value to look at.
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    EXPECT_EQ(*stored, c.stored);
    auto back = ReadStoredFinished(*stored);
    ASSERT_TRUE(back.has_value());
    // Reading back cannot restore the two fields that were left out, so they are cleared here too.
    // The only map in the cases has a single entry, so comparing bytes does not depend on map
    // order.
    ev1::Finished expected = f;
    expected.clear_answer();
    expected.clear_failed();
    EXPECT_EQ(back->SerializeAsString(), expected.SerializeAsString());
  }
}

// Text that is not UTF-8 cannot reach the app in a message; what is stored of it stays as it
// was stored before (the invalid bytes, and a byte taken as the rest of one, left out).
TEST(StoredFinished, TextThatIsNotUtf8KeepsItsStoredForm) {
  ev1::Finished f;
  // 0xFF and 0xFE vanish alone, but 0xC3 announces a two-byte character and takes the dot with it,
  // so " report \xC3.pdf" is stored as " report pdf". The valid second citation comes through
  // unchanged.
  f.add_citations()->set_path("/home/a/\xff\xfe report \xC3.pdf");
  f.add_citations()->set_name("ok");
  auto stored = StoredFinished(f);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(*stored, R"({"citations":[{"path":"/home/a/ report pdf"},{"name":"ok"}]})");
}

TEST(StoredFinished, ReadingIgnoresUnknownFieldsAndRefusesMalformedJson) {
  auto read = ReadStoredFinished(R"({"failureCode":"interrupted","laterField":{"x":1}})");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->failure_code(), "interrupted");
  // Empty text is an error, not an unanswered turn, for which only "{}" stands. The others are cut
  // off, of the wrong shape, or give a number where text belongs.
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
  // Set on purpose: the expected JSON has no key for it.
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
      // Every decoded step is done, including the bare one, which was encoded without the flag.
      expected.set_done(true);
      EXPECT_EQ((*back)[i].SerializeAsString(), expected.SerializeAsString());
    }
  }
}

TEST(Steps, DecodeLenientlyAsToKeysButNotAsToShape) {
  // Unknown keys occur both in a step and in a source, and the empty object still counts as a
  // step, with an empty stage.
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

  // Each text breaks one rule: no array at the top, a member of the wrong type, a negative number,
  // a bad source, trailing text or a missing end. A null source is refused although a null in
  // place of the whole list is accepted.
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
