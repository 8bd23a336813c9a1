/*
 * Builds a small proto3 schema at run time and reads JSON into dynamic messages of it, so that
 * enum checking is tested without generated code. Most tests go through the codecs, which shows
 * the check as a request meets it; the last one calls CheckEnumNames directly. The fixture makes a
 * new pool, factory and request descriptor for each test. The request codec is set against the
 * plain JSON codec, which reads the same unknown name as unset.
 */
#include "rpc/enum_names.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>

#include "rpc/protocol.h"

namespace ostrel::rpc {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;

// A request with an enum in every place JSON can hold one: alone, in a list, as a map value,
// in a nested message and in a list of them; beside a Struct, which is not looked into.
constexpr char kSchema[] = R"pb(
  name: "enumtest.proto"
  package: "enumtest"
  dependency: "google/protobuf/struct.proto"
  syntax: "proto3"
  enum_type {
    name: "Color"
    value { name: "COLOR_UNSPECIFIED" number: 0 }
    value { name: "COLOR_RED" number: 1 }
  }
  message_type {
    name: "Inner"
    field {
      name: "color"
      number: 1
      label: LABEL_OPTIONAL
      type: TYPE_ENUM
      type_name: ".enumtest.Color"
      json_name: "color"
    }
  }
  message_type {
    name: "Request"
    field {
      name: "color"
      number: 1
      label: LABEL_OPTIONAL
      type: TYPE_ENUM
      type_name: ".enumtest.Color"
      json_name: "color"
    }
    field {
      name: "colors"
      number: 2
      label: LABEL_REPEATED
      type: TYPE_ENUM
      type_name: ".enumtest.Color"
      json_name: "colors"
    }
    field {
      name: "by_name"
      number: 3
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".enumtest.Request.ByNameEntry"
      json_name: "byName"
    }
    field {
      name: "inner"
      number: 4
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".enumtest.Inner"
      json_name: "inner"
    }
    field {
      name: "inners"
      number: 5
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".enumtest.Inner"
      json_name: "inners"
    }
    field {
      name: "extra"
      number: 6
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Struct"
      json_name: "extra"
    }
    field { name: "text" number: 7 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "text" }
    nested_type {
      name: "ByNameEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "key" }
      field {
        name: "value"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_ENUM
        type_name: ".enumtest.Color"
        json_name: "value"
      }
      options { map_entry: true }
    }
  }
  message_type {
    name: "Plain"
    field { name: "text" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING json_name: "text" }
    field {
      name: "next"
      number: 2
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".enumtest.Plain"
      json_name: "next"
    }
  }
)pb";

class EnumNamesTest : public ::testing::Test {
 protected:
  // The ASSERTs stop the setup at the first failure, since each step uses the result of the one
  // before: the parsed file, the built file, then the descriptor found in it.
  void SetUp() override {
    pb::Struct::descriptor();  // the generated pool has struct.proto before the test's file
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(kSchema, &file));
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    request_ = pool_.FindMessageTypeByName("enumtest.Request");
    ASSERT_NE(request_, nullptr);
  }
  // The factory keeps the prototype; the caller owns the new message and must drop it before the
  // fixture's factory goes.
  std::unique_ptr<pb::Message> New(const pb::Descriptor* d) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }

  // Laid over the generated pool, so the schema's import of struct.proto resolves there. Declared
  // before factory_, which keeps a pointer to it and so must be destroyed first.
  pb::DescriptorPool pool_{pb::DescriptorPool::generated_pool()};
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Descriptor* request_ = nullptr;
};

// Each row is one JSON text with the part of the error message it must produce. The paths show
// what is left out: a bad map value is reported as "byName", without its key "b", and a bad list
// element as "colors", without its index. The key appears as the request spelt it, so "by_name"
// and "byName" give different messages for the same field.
TEST_F(EnumNamesTest, RefusesAnUndeclaredNameWhereverItStandsAndNamesItsField) {
  struct Case {
    const char* json;
    const char* field;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"color":"COLOR_RED"})", nullptr},
      {R"({"color":"COLOR_NOPE"})", "color: \"COLOR_NOPE\" is not a value of enumtest.Color"},
      {R"({"color":1})", nullptr},
      {R"({"color":7})", nullptr},  // an undeclared number is the library's to judge
      {R"({"color":"1"})", nullptr},
      {R"({"color":null})", nullptr},
      {R"({"colors":["COLOR_RED","COLOR_BLUE"]})", "colors: \"COLOR_BLUE\""},
      {R"({"colors":["COLOR_RED",1]})", nullptr},
      {R"({"byName":{"a":"COLOR_RED","b":"red"}})", "byName: \"red\""},
      {R"({"by_name":{"a":"COLOR_NOPE"}})", "by_name: \"COLOR_NOPE\""},
      {R"({"inner":{"color":"COLOR_NOPE"}})", "inner.color: \"COLOR_NOPE\""},
      {R"({"inners":[{"color":"COLOR_RED"},{"color":"x"}]})", "inners.color: \"x\""},
      {R"({"text":"COLOR_NOPE","inner":{}})", nullptr},
      // Unknown fields stay ignored, whatever they hold.
      {R"({"later":"COLOR_NOPE","color":"COLOR_RED"})", nullptr},
      {R"({"later":{"color":"COLOR_NOPE"}})", nullptr},
      {R"({"extra":{"color":"COLOR_NOPE"}})", nullptr},
  };
  for (const Case& c : cases) {
    // A new message per row, so that nothing read for one row can show up in the next.
    auto m = New(request_);
    auto read = JsonRequestCodec()->Unmarshal(c.json, m.get());
    if (c.field == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error().Message();
      continue;
    }
    // Must be an ASSERT, because the lines below read the error, which exists only if the read
    // failed.
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_TRUE(read.error().Is(kUnknownEnumName)) << c.json;
    EXPECT_THAT(read.error().Message(), HasSubstr(c.field)) << c.json;
    // The codec puts the message type into the text, while the error's kind still matches
    // kUnknownEnumName.
    EXPECT_THAT(read.error().Message(), HasSubstr("unmarshal into enumtest.Request"));
  }
}

// One name, two codecs: a client must cope with a server that knows more values, while a server
// must not take a misspelt request for one with the field unset.
TEST_F(EnumNamesTest, ClientsStillReadANewerServersNamesAsUnset) {
  auto m = New(request_);
  ASSERT_TRUE(JsonCodec()->Unmarshal(R"({"color":"COLOR_LATER","text":"t"})", m.get()));
  // The type exists only at run time, so the field is read through reflection. The expected 0 is
  // COLOR_UNSPECIFIED, the value of an unset field.
  const pb::FieldDescriptor* color = request_->FindFieldByName("color");
  EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, color), 0);
  EXPECT_FALSE(JsonRequestCodec()->Unmarshal(R"({"color":"COLOR_LATER"})", m.get()).has_value());
}

// With false, the codec refuses the unknown field "later", which the rows above accept by default.
// The last line shows that a declared name still passes.
TEST_F(EnumNamesTest, StrictRequestsRefuseUnknownFieldsAndNames) {
  auto m = New(request_);
  EXPECT_FALSE(JsonRequestCodec(false)->Unmarshal(R"({"later":1})", m.get()).has_value());
  EXPECT_FALSE(JsonRequestCodec(false)->Unmarshal(R"({"color":"NOPE"})", m.get()).has_value());
  EXPECT_TRUE(JsonRequestCodec(false)->Unmarshal(R"({"color":"COLOR_RED"})", m.get()));
}

TEST_F(EnumNamesTest, TextTheLibraryAcceptsButThisReaderCannotIsLeftToTheLibrary) {
  // A type that holds no enum is not read at all; a text this reader refuses is not judged.
  const pb::Descriptor* plain = pool_.FindMessageTypeByName("enumtest.Plain");
  // Plain refers to itself through "next", so this also shows that the search for enums ends on a
  // recursive type. It finds none, and the text is never opened.
  EXPECT_TRUE(CheckEnumNames("not json", *plain));
  // Request does hold enums, so here the text is opened; it is no object the walker can read, and
  // that counts as success.
  EXPECT_TRUE(CheckEnumNames("not json", *request_));
  // The object itself is fine and its name is declared; what follows it is not this check's
  // concern.
  EXPECT_TRUE(CheckEnumNames(R"({"inner":{"color":"COLOR_RED"}} trailing)", *request_));
}

}  // namespace
}  // namespace ostrel::rpc
