/*
 * Checks the exact JSON text that schemas encode to, and how SharedSchema shares one schema and
 * one encoding between copies. Most tests build a schema, encode it through the local Json helper
 * and compare whole strings, so a change in member order or escaping shows up here. The Definition
 * tests compare addresses as well, because equal text alone would not prove sharing.
 */
#include "toolcatalog/schema.h"

#include <gtest/gtest.h>

#include "toolcatalog/definition.h"

namespace ostrel::toolcatalog {
namespace {

// EXPECT_TRUE does not stop the test, so a failed encoding is reported with its message and the
// empty string then fails the caller's comparison too.
std::string Json(const Schema& s) {
  auto text = SchemaJSON(s);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

TEST(Object, WritesPropertiesByNameRequiredInOrderAndNoOtherProperties) {
  Schema query;
  query.type = "string";
  query.description = "Tool names, or a few keywords in English.";
  query.min_length = 1;
  query.max_length = 200;
  Schema limit;
  limit.type = "integer";
  limit.minimum = 1;
  // The properties come out as limit, query because the map sorts them, while the required names
  // keep the order given here: query, limit.
  Schema s = Object({{"query", query}, {"limit", limit}}, {"query", "limit"});
  EXPECT_EQ(Json(s), R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1},)"
                     R"("query":{"type":"string","description":"Tool names, or a few keywords in )"
                     R"(English.","minLength":1,"maxLength":200}},"required":["query","limit"],)"
                     R"("additionalProperties":false})");
}

TEST(Object, LeavesOutRequiredWithoutNames) {
  EXPECT_EQ(Json(Object({})), R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Enum, WritesTypeDescriptionAndValues) {
  EXPECT_EQ(Json(Enum("Rows to keep; all when omitted.", {"all", "matched", "unmatched"})),
            R"({"type":"string","description":"Rows to keep; all when omitted.",)"
            R"("enum":["all","matched","unmatched"]})");
  EXPECT_EQ(Json(Enum("", {"a"})), R"({"type":"string","enum":["a"]})");
}

TEST(Schema, WritesItemsAndNestedSchemas) {
  Schema item;
  item.type = "string";
  item.min_length = 1;
  Schema list;
  list.type = "array";
  list.description = "Independent expressions, evaluated in order.";
  list.items = Schema::Share(item);
  list.min_items = 1;
  list.max_items = 10;
  list.unique_items = true;
  // A schema whose "not" is the empty schema: {} accepts any value, so its negation accepts none.
  // It is written in full as {"not":{}}, unlike the boolean schema `false`.
  Schema not_any;
  not_any.not_schema = Schema::Share(Schema{});
  Schema s;
  s.type = "object";
  s.properties = {{"expressions", list}};
  s.additional_properties = Schema::Share(not_any);
  EXPECT_EQ(Json(s),
            R"({"type":"object","properties":{"expressions":{"type":"array","description":)"
            R"("Independent expressions, evaluated in order.","items":{"type":"string",)"
            R"("minLength":1},"minItems":1,"maxItems":10,"uniqueItems":true}},)"
            R"("additionalProperties":{"not":{}}})");
}

TEST(Schema, EscapesTextAsTheStandardEncoder) {
  Schema s;
  s.type = "string";
  s.description = "a \"quoted\" <b> & \n";
  EXPECT_EQ(Json(s), R"({"type":"string","description":"a \"quoted\" \u003cb\u003e \u0026 \n"})");
}

TEST(Definition, HoldsTheArgumentSchema) {
  Definition d{"find_tools", "Find tools", "Find more tools.", Object({}, {})};
  EXPECT_EQ(d.arguments->type, "object");
  EXPECT_EQ(Json(d.arguments), R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Definition, CopiesShareOneSchema) {
  Definition d{"find_tools", "Find tools", "Find more tools.", Object({{"query", Schema{}}})};
  Definition copy = d;
  // Equal addresses show that the copy refers to the same Schema object and not to an equal one.
  EXPECT_EQ(&*copy.arguments, &*d.arguments);
  EXPECT_EQ(Json(copy.arguments), Json(d.arguments));
}

TEST(Definition, EncodesItsSchemaOnceForEveryCopy) {
  Schema limit;
  limit.type = "integer";
  limit.minimum = 1;
  auto shared =
      Schema::Share(Object({{"query", Enum("Which", {"a", "b"})}, {"limit", limit}}, {"query"}));
  // Covers both ways to hold a schema: the first wraps a copy of it, the second keeps the shared
  // pointer it is given.
  for (const SharedSchema& arguments : {SharedSchema(*shared), SharedSchema(shared)}) {
    Definition d{"find_tools", "Find tools", "Find more tools.", arguments};
    Definition copy = d;
    ASSERT_TRUE(d.arguments.Json());
    EXPECT_EQ(*d.arguments.Json(), Json(*shared));
    // Json returns a reference to the stored result, so equal addresses mean that both copies read
    // one encoding.
    EXPECT_EQ(&copy.arguments.Json(), &d.arguments.Json());
  }
  EXPECT_EQ(SharedSchema().Json().value_or(""), "{}");
}

TEST(Definition, WithoutSchemaHoldsTheEmptyOne) {
  Definition unset;
  // A null pointer is replaced by the empty schema, so dereferencing a SharedSchema needs no null
  // check.
  SharedSchema null_pointer{std::shared_ptr<const Schema>()};
  EXPECT_EQ(Json(unset.arguments), "{}");
  EXPECT_EQ(Json(null_pointer), "{}");
}

}  // namespace
}  // namespace ostrel::toolcatalog
