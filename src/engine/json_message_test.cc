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
  options.ignore_unknown_fields = true;
  if (!google::protobuf::util::JsonStringToMessage(text, &m, options).ok()) return std::nullopt;
  return m;
}

std::optional<ev1::Finished> OurRead(const std::string& text) {
  ev1::Finished m;
  if (!ReadMessageJson(text, &m)) return std::nullopt;
  return m;
}

TEST(ReadMessageJson, ReadsAsTheProtobufLibraryDoes) {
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
    SCOPED_TRACE(text);
    EXPECT_FALSE(OurRead(text).has_value());
  }
}

}  // namespace
}  // namespace ostrel::engine
