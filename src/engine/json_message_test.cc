/*
 * Holds the message JSON reader and writer against the protobuf library's converter, using one
 * message type. For writing, the library parses a text, our writer prints the message, and the
 * library reads that print back. For reading, both readers get the same text and their messages
 * are compared. Texts that both must refuse follow, then a short list where only our refusal is
 * required.
 */
#include "engine/json_message.h"

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "ostrel/engine/v1/chat_service.pb.h"

namespace ostrel::engine {
namespace {

namespace ev1 = ostrel::engine::v1;

// The protobuf library's own reading, the reference for ours.
std::optional<ev1::Finished> LibraryRead(const std::string& text) {
  ev1::Finished m;
  google::protobuf::util::JsonParseOptions options;
  // Our reader skips unknown fields and enum names, so the library must too, or texts with
  // laterField or SOURCE_LOCATION_OF_LATER would fail here instead of being compared.
  options.ignore_unknown_fields = true;
  if (!google::protobuf::util::JsonStringToMessage(text, &m, options).ok()) return std::nullopt;
  return m;
}

// Reduces the status to a message or nothing, the shape LibraryRead returns, so a test can set the
// two side by side.
std::optional<ev1::Finished> OurRead(const std::string& text) {
  ev1::Finished m;
  if (!ReadMessageJson(text, &m)) return std::nullopt;
  return m;
}

TEST(WriteMessageJson, WritesWhatTheProtobufLibraryWrites) {
  const char* texts[] = {
      "{}",
      R"({"answer":"plain","failed":true,"failureCode":"stopped"})",
      R"({"answer":"A <b>&</b> \u00e9 \u2028 \"q\" \\ \u0001\t"})",
      R"({"blocks":[{"markdown":"x","citations":[0,3,4294967295]}],"citations":[{"fileId":"cloud:f","page":2,"pageCount":9,"location":"SOURCE_LOCATION_CLOUD"},{"location":4}]})",
      R"({"documents":[{"id":"d","createdAtMs":"-1700000000000","logo":"AAEC/w==","pictures":{"a.png":"iVBORw0=","b":""},"slides":true}]})",
      R"({"charts":[{"labels":["a"],"series":[{"values":[1,2.5,-300,1e-7,0.1,"NaN","Infinity","-Infinity"]}]}]})",
      R"({"pending":{"tool":"t","scopes":["a"],"input":{},"cost":{"creditUnits":"9223372036854775807"}},"plan":[{}]})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The message to write comes from the library's reader, so a mistake in our reader cannot hide
    // one in the writer.
    auto m = LibraryRead(text);
    ASSERT_TRUE(m.has_value());
    auto ours = WriteMessageJson(*m);
    ASSERT_TRUE(ours.has_value()) << ours.error().Message();
    std::string library;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*m, &library).ok());
    // The library escapes < > & and a few more as \u forms, which the canonical form keeps as
    // they are; where it wrote none, and no map could come in another order, the bytes agree.
    if (library.find("\\u") == std::string::npos && library.find("pictures") == std::string::npos) {
      EXPECT_EQ(*ours, library);
    }
    auto back = LibraryRead(*ours);
    ASSERT_TRUE(back.has_value()) << *ours;
    google::protobuf::util::DefaultFieldComparator comparator;
    // The charts text holds a NaN, which is unequal to itself and would otherwise make matching
    // messages differ.
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differ;
    differ.set_field_comparator(&comparator);
    EXPECT_TRUE(differ.Compare(*back, *m)) << *ours;
  }
  // Set in code, in a nested message: the byte 0xff occurs in no valid UTF-8, and the writer has
  // to report it by its own error kind.
  ev1::Finished invalid;
  invalid.add_blocks()->set_markdown("a \xff b");
  auto refused = WriteMessageJson(invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kNotUtf8Text));
}

TEST(ReadMessageJson, ReadsAsTheProtobufLibraryDoes) {
  // Includes the looser forms: a number in quotes for pageCount, a bare one for createdAtMs,
  // base64 without padding, null for a whole list, and 1.0 for an integer.
  const char* accepted[] = {
      "{}",
      R"({"answer":"A <b>&</b> é","failed":true,"failureCode":"stopped"})",
      R"({"failure_code":"by its declared name"})",
      R"({"blocks":[{"markdown":"x","citations":[0,3,4294967295]}],"citations":[{"fileId":"cloud:f","page":2,"pageCount":"9","location":"SOURCE_LOCATION_CLOUD"},{"location":4}]})",
      R"({"citations":[{"location":"SOURCE_LOCATION_OF_LATER"}]})",
      R"({"documents":[{"id":"d","createdAtMs":"1700000000000","logo":"AAEC/w==","pictures":{"a.png":"iVBORw0=","b":"AA"},"slides":true},{"createdAtMs":1700000000001}]})",
      R"({"charts":[{"type":"bar","labels":["a","b"],"series":[{"name":"s","values":[1,2.5,-3e2,"NaN","Infinity"]}]}]})",
      R"({"pending":{"tool":"t","scopes":["a"],"input":{"key":"k"},"destructive":false},"plan":[{"title":"p","status":"done"}]})",
      R"({"review":{"datasetId":"d","fileIds":["f"]},"upload":{"files":[{"path":"/p","name":"n"}]},"choices":{"options":["x"],"multiple":true},"form":{"schema":"{}"}})",
      R"({"laterField":{"deep":[1,{"x":null}]},"answer":null,"blocks":null})",
      R"({"blocks":[{"citations":[1.0]}]})",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    auto library = LibraryRead(text);
    ASSERT_TRUE(library.has_value());
    auto ours = OurRead(text);
    ASSERT_TRUE(ours.has_value());
    // Compared as messages (the entries of a map serialize in no fixed order), NaN equal to NaN.
    google::protobuf::util::DefaultFieldComparator comparator;
    comparator.set_treat_nan_as_equal(true);
    google::protobuf::util::MessageDifferencer differ;
    differ.set_field_comparator(&comparator);
    EXPECT_TRUE(differ.Compare(*ours, *library)) << ours->DebugString() << "\nlibrary:\n"
                                                 << library->DebugString();
  }
  // The citation numbers sit at the edges of an unsigned 32-bit field: 4294967295 is accepted
  // above, while 4294967296, -1 and 1.5 are refused.
  const char* refused[] = {
      "[]",
      R"({"answer":7})",
      R"({"blocks":["x"]})",
      R"({"blocks":[{"citations":[-1]}]})",
      R"({"blocks":[{"citations":[1.5]}]})",
      R"({"blocks":[{"citations":[4294967296]}]})",
      R"({"documents":[{"createdAtMs":"12x"}]})",
      R"({"documents":[{"logo":"***"}]})",
      R"({"charts":[{"series":[{"values":["many"]}]}]})",
      R"({"pending":"x"})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LibraryRead(text).has_value());
    EXPECT_FALSE(OurRead(text).has_value());
  }
  // Values of the wrong kind that the library lets pass as defaults are refused here: stored
  // JSON that is not what was written fails the read.
  for (const char* text :
       {R"({"failed":"yes"})", R"({"blocks":{}})", R"({"blocks":[null]})", R"({"answer":"a"} {})",
        R"({"blocks":[{"markdown":"x"}])", R"({"later":[1,}],"answer":"a"})"}) {
    // Only our reader is asked. The last text breaks inside an unknown field, so a skipped value
    // still has to be well-formed JSON.
    SCOPED_TRACE(text);
    EXPECT_FALSE(OurRead(text).has_value());
  }
}

}  // namespace
}  // namespace ostrel::engine
