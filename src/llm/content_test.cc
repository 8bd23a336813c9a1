/*
 * Pins the exact JSON text of messages and tools, and the strictness of argument decoding. The
 * message tests go through the Json helper and compare whole strings, so member order, omitted
 * members and escaping all count. The decoding tests use QueryArgs as their target, with one
 * accepted input of exactly the largest size and a table of inputs that must all fail with the
 * same bare error.
 */
#include "llm/content.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel::llm {
namespace {

// Reports an encoding failure at this point and then returns an empty text, so the caller's
// comparison fails too instead of reading a missing value.
std::string Json(const Message& m) {
  auto text = MessageJSON(m);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

TEST(MessageJSON, UserMessageWithAnImageHasTextThenImagePart) {
  // The picture is 6 bytes, two full base64 groups, so its URL ends without padding: "iVBORw0K".
  Message m{.role = "user", .content = "Look", .images = {{"image/png", "\x89PNG\r\n"}}};
  EXPECT_EQ(Json(m),
            R"({"role":"user","content":[{"type":"text","text":"Look"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}]})");
  // With the text gone but the image still there, content stays a list and merely loses its "text"
  // part.
  m.content.clear();
  EXPECT_EQ(Json(m),
            R"({"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}]})");
}

TEST(MessageJSON, Base64KeepsItsPadding) {
  // One and two bytes cover both padded endings, "==" and "=". The two images also show that each
  // gets its own part, in order.
  Message m{.role = "user", .images = {{"image/jpeg", "a"}, {"image/jpeg", "ab"}}};
  EXPECT_EQ(Json(m), R"({"role":"user","content":[)"
                     R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,YQ=="}},)"
                     R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,YWI="}}]})");
}

TEST(MessageJSON, LeavesOutEmptyMembers) {
  EXPECT_EQ(Json({.role = "tool", .content = "{\"ok\":true}", .tool_call_id = "c1"}),
            R"({"role":"tool","content":"{\"ok\":true}","tool_call_id":"c1"})");
  EXPECT_EQ(Json({.role = "assistant"}), R"({"role":"assistant"})");
  Message calls{.role = "assistant",
                .tool_calls = {{"c1", "function", {"search", R"({"q":"a<b"})"}}}};
  EXPECT_EQ(Json(calls), R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
                         R"("function":{"name":"search","arguments":"{\"q\":\"a\u003cb\"}"}}]})");
}

TEST(MessageJSON, EscapesHtmlEvenInsideContentJSON) {
  Message m{.role = "user", .content = "<b>&"};
  EXPECT_EQ(Json(m), R"({"role":"user","content":"\u003cb\u003e\u0026"})");
  // ContentJSON encodes the list without HTML escaping, so this takes the path where EncodeJson
  // fills a separate writer and inserts its text.
  std::vector<Message> list = {m};
  auto text = ContentJSON(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"role":"user","content":"\u003cb\u003e\u0026"}])");
}

TEST(ContentJSON, KeepsAngleBracketsAndAddsNoNewline) {
  auto text = ContentJSON(std::string("<b>"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"<b>\"");
  // The entries are given as b, a but come out as a, b, because std::map iterates in key order.
  auto map = ContentJSON(std::map<std::string, std::string>{{"b", "&"}, {"a", "x"}});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, R"({"a":"x","b":"&"})");
}

TEST(ContentJSON, FailsOnANonFiniteNumber) {
  // JSON has no form for infinity. The valid 1.5 before it shows that one bad element fails the
  // whole value.
  auto text = ContentJSON(std::vector<double>{1.5, 1.0 / 0.0});
  EXPECT_FALSE(text);
}

struct QueryArgs {
  std::string query;
  int64_t limit = 0;
  // Lists the members the decoder may fill; a key not named here, such as "extra" below, makes
  // decoding fail.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("query", &QueryArgs::query),
                        json::Field("limit", &QueryArgs::limit));
  }
};

TEST(DecodeArguments, AcceptsOneObjectWithTrailingBlanks) {
  QueryArgs args;
  ASSERT_TRUE(DecodeArguments("{\"query\":\"vat\",\"limit\":3}  \n\n ", &args));
  EXPECT_EQ(args.query, "vat");
  EXPECT_EQ(args.limit, 3);
}

TEST(DecodeArguments, RefusesEverythingElseAsInvalidArguments) {
  // The 12 bytes subtracted are the wrapper, 10 for {"query":" and 2 for "}, so 65,524 letters
  // make exactly 65,536 bytes, the largest size accepted.
  std::string at_limit = R"({"query":")" + std::string(65536 - 12, 'a') + R"("})";
  ASSERT_EQ(at_limit.size(), 65536u);
  QueryArgs ok;
  EXPECT_TRUE(DecodeArguments(at_limit, &ok));

  const std::string cases[] = {
      R"({"query":"a"}{"query":"b"})",                           // two values
      R"({"query":"a","extra":1})",                              // an unknown key
      "",                                                        // no value
      "   ",                                                     // blanks only
      R"({"query":1})",                                          // a wrong type
      R"({"query":"a"} x)",                                      // trailing data
      "{\"query\":\"a\"}\u00a0",                                 // a blank that JSON lacks
      R"({"query":"a")",                                         // cut short
      R"({"query":")" + std::string(65537 - 12, 'a') + R"("})",  // 65,537 bytes
  };
  for (const std::string& raw : cases) {
    QueryArgs args;
    base::Status s = DecodeArguments(raw, &args);
    // The input is cut to 40 characters so that a failure on the oversized case does not print all
    // of it.
    ASSERT_FALSE(s) << raw.substr(0, 40);
    EXPECT_TRUE(s.error().Is(kErrInvalidToolArguments));
    // An exact match, so no decoder detail may be added to the message.
    EXPECT_EQ(s.error().Message(), "invalid tool arguments");
  }
}

TEST(ToolJSON, WritesTheSchemaAsJson) {
  // The schema has a space after its colon and the expected text has none: Raw compacts what it
  // inserts. The type comes from Tool's default.
  Tool t{.function = {"search", "Search <docs>.", R"({"type": "object"})"}};
  auto text = json::Marshal(t, {.escape = json::Escape::kNone});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"type":"function","function":{"name":"search","description":"Search <docs>.",)"
            R"("parameters":{"type":"object"}}})");
}

}  // namespace
}  // namespace ostrel::llm
