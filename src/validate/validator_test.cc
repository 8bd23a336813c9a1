/*
 * Exercises Check and Validate on generated messages and on message types built at run time. Most
 * expectations go through Broken, which reduces a result to (path, rule id) pairs. Within a test
 * the same message is usually changed step by step, so an expectation depends on the values left
 * by earlier steps. Tests that look at rule text, path elements, error details or compile failures
 * make a Validator of their own. DynamicSchema supplies types whose rules are written straight
 * into descriptor options, which is how rules that cannot compile get in.
 */
#include "validate/validator.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "validatetest/cases.pb.h"

namespace ostrel::validate {
namespace {

namespace vt = ostrel::validatetest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A parse failure is recorded without stopping the test: the caller still gets the message,
// holding whatever was read before the error.
template <typename M>
M FromJson(const std::string& json) {
  M m;
  auto status = google::protobuf::util::JsonStringToMessage(json, &m);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return m;
}

// (field path, rule id) of every violation, in order.
std::vector<std::pair<std::string, std::string>> Broken(const google::protobuf::Message& m) {
  // Shared by every caller, so a type's plan is compiled once and reused across tests. This suits
  // generated types, whose descriptors live as long as the process; types from DynamicSchema die
  // with their pool and must not be passed here.
  static Validator validator;
  auto v = validator.Check(m);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  std::vector<std::pair<std::string, std::string>> out;
  // An error yields the same empty list as a message that breaks nothing; only the expectation
  // above tells the two apart.
  if (!v) return out;
  for (const auto& x : v->violations()) out.emplace_back(PathText(x.field()), x.rule_id());
  return out;
}

// A well-formed value for fields a test is not about, so that they add no violations of their own.
constexpr char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ValidatorTest, EmptyStringBreaksUuidWithItsOwnRule) {
  vt::Uuids m;
  m.set_owner_id(kUuid);
  EXPECT_THAT(Broken(m), ElementsAre(Pair("id", "string.uuid_empty")));
  // Upper-case hex digits are accepted.
  m.set_id("0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_THAT(Broken(m), IsEmpty());
  // One digit short: 35 characters instead of 36.
  m.set_id("0f8fad5b-d9cb-469f-a165-70867728950");
  EXPECT_THAT(Broken(m), ElementsAre(Pair("id", "string.uuid")));
  // All 32 hex digits are there, but without the hyphens.
  m.set_id("0f8fad5bd9cb469fa16570867728950e");
  EXPECT_THAT(Broken(m), ElementsAre(Pair("id", "string.uuid")));
}

TEST(ValidatorTest, OptionalFieldsAreCheckedOnlyWhenSet) {
  vt::Uuids m;
  m.set_id(kUuid);
  // owner_id is required: missing is one violation, and its uuid rule is not run.
  EXPECT_THAT(Broken(m), ElementsAre(Pair("owner_id", "required")));
  m.set_owner_id("");  // set, to the empty string: present, so uuid applies
  EXPECT_THAT(Broken(m), ElementsAre(Pair("owner_id", "string.uuid_empty")));
  m.set_owner_id(kUuid);
  m.set_request_id("");  // optional and set: checked
  EXPECT_THAT(Broken(m), ElementsAre(Pair("request_id", "string.uuid_empty")));
  // Without this the empty request_id would go on being reported in the steps below.
  m.clear_request_id();
  m.set_parent_id("");  // if set: the empty value is let through
  EXPECT_THAT(Broken(m), IsEmpty());
  // Only the empty value is exempt; anything else in parent_id still has to be a UUID.
  m.set_parent_id("x");
  EXPECT_THAT(Broken(m), ElementsAre(Pair("parent_id", "string.uuid")));
}

TEST(ValidatorTest, LengthsCountCodePointsAndMaxBytesCountsBytes) {
  // Each value separates the two ways of counting: name is 5 code points in 10 bytes, code 3 in 9,
  // note 3 in 6, title 2 in 6 and about 4 in 16.
  auto m = FromJson<vt::Lengths>(
      R"({"name":"ààààà","code":"€€€","note":"ààà","title":"€€","about":"😀😀😀😀"})");
  EXPECT_THAT(Broken(m), IsEmpty());
  m.set_name("àààààà");  // 6 code points
  m.set_note("àààà");    // 8 bytes
  m.set_title("€€€");    // 9 bytes
  m.set_code("ab");
  EXPECT_THAT(Broken(m),
              ElementsAre(Pair("name", "string.max_len"), Pair("code", "string.len"),
                          Pair("note", "string.max_bytes"), Pair("title", "string.max_bytes")));
  // Empty name and title fall below their minimum lengths, while the empty note passes because
  // only its byte maximum is tested. The three ASCII letters of code pass just as the three euro
  // signs did.
  m.set_name("");
  m.set_title("");
  m.set_note("");
  m.set_code("abc");
  EXPECT_THAT(Broken(m),
              ElementsAre(Pair("name", "string.min_len"), Pair("title", "string.min_len")));
}

TEST(ValidatorTest, FloatRulesCompareInFloat32) {
  vt::Numbers m = FromJson<vt::Numbers>(
      R"({"count":"1","score":1,"ratio":0.95,"weight":0.5,"size":16,"outside":4})");
  EXPECT_THAT(Broken(m), IsEmpty());
  m.set_ratio(0.05f);
  EXPECT_THAT(Broken(m), IsEmpty());
  // Just under the 0.05f accepted above, so the lower bound is crossed between these two values.
  m.set_ratio(0.0499f);
  EXPECT_THAT(Broken(m), ElementsAre(Pair("ratio", "float.gte_lte")));
  m.set_ratio(0.5f);
  // NaN compares false with every number, so it fails the range as well as the finite rule, and
  // one field gives two violations. The ratio was reset first so that only score reports.
  m.set_score(std::numeric_limits<float>::quiet_NaN());
  EXPECT_THAT(Broken(m),
              ElementsAre(Pair("score", "float.gte_lte"), Pair("score", "float.finite")));
}

// The fields count, ratio and size are never set here, yet they are reported: their zero value is
// checked like any other.
TEST(ValidatorTest, NumberRangesAndTheirIds) {
  vt::Numbers m;
  m.set_limit(101);
  m.set_weight(std::numeric_limits<double>::infinity());
  m.set_below_one(1);
  // For this rule id the bounds are reversed and the accepted values lie on either side of a gap.
  // 7 falls in the gap, while the 4 used in the previous test lies outside it.
  m.set_outside(7);
  // Setting zero explicitly makes it count; the previous test left epochs unset and got no
  // violation for it.
  m.set_epochs(0);
  EXPECT_THAT(
      Broken(m),
      ElementsAre(Pair("limit", "int32.gte_lte"), Pair("count", "int64.gt"),
                  Pair("ratio", "float.gte_lte"), Pair("weight", "double.finite"),
                  Pair("below_one", "double.lt"), Pair("size", "uint32.gt_lte"),
                  Pair("outside", "int32.gt_lt_exclusive"), Pair("epochs", "int32.gte_lte")));
}

TEST(ValidatorTest, MapKeysAndValuesAreCheckedWithTheirPaths) {
  auto m = FromJson<vt::Maps>(
      R"({"labels":{"ok":"fine","Bad":"toolong"},"names":{"0":"zero","3":"three"},)"
      R"("places":{"home":{"x":"NaN"}}})");
  auto broken = Broken(m);
  // Pairs sort by path and then by rule id, which puts max_len before pattern for the "Bad" entry
  // and frees the expectation from the order of reporting.
  std::sort(broken.begin(), broken.end());
  EXPECT_THAT(broken,
              ElementsAre(Pair("labels[\"Bad\"]", "string.max_len"),
                          Pair("labels[\"Bad\"]", "string.pattern"), Pair("names[0]", "int32.gt"),
                          Pair("places[\"home\"].x", "float.finite")));
  // Broken keeps only path and rule id, so the message is checked again to reach the rest. A bad
  // key and a bad value share the path labels["Bad"], and for_key tells them apart.
  Validator validator;
  auto v = validator.Check(m);
  ASSERT_TRUE(v.has_value());
  // Keeps the loop from passing without having met a key violation.
  bool key_seen = false;
  for (const auto& x : v->violations()) {
    if (x.rule_id() == "string.pattern") {
      key_seen = true;
      EXPECT_TRUE(x.for_key());
      // The field and its map key share a single path element.
      ASSERT_EQ(x.field().elements_size(), 1);
      EXPECT_EQ(x.field().elements(0).string_key(), "Bad");
      EXPECT_EQ(x.field().elements(0).key_type(),
                google::protobuf::FieldDescriptorProto::TYPE_STRING);
      EXPECT_EQ(x.rule().elements_size(), 4);  // map.keys.string.pattern
    }
  }
  EXPECT_TRUE(key_seen);
}

TEST(ValidatorTest, OneofRequired) {
  vt::Choice m;
  // With no member set there is no field to name, so the path is the name of the oneof.
  EXPECT_THAT(Broken(m), ElementsAre(Pair("item", "required")));
  m.set_file_id("");  // a member set to its zero value counts as set, and is checked
  EXPECT_THAT(Broken(m), ElementsAre(Pair("file_id", "string.uuid_empty")));
  // Setting another member clears file_id, and with it the violation above; level then replaces
  // dataset_id in the same way.
  m.set_dataset_id(kUuid);
  m.set_level(0);
  EXPECT_THAT(Broken(m), ElementsAre(Pair("level", "int32.gt")));
}

TEST(ValidatorTest, MessageRules) {
  vt::Segment s;
  EXPECT_THAT(Broken(s), ElementsAre(Pair("", "segment.prompt")));
  // One negative click does not satisfy the rule; the plain click added next does. A violation of
  // a message rule has an empty path.
  s.add_clicks()->set_negative(true);
  EXPECT_THAT(Broken(s), ElementsAre(Pair("", "segment.prompt")));
  s.add_clicks();
  EXPECT_THAT(Broken(s), IsEmpty());
  s.clear_clicks();
  // A box satisfies the prompt rule without clicks. Its unset height is zero, which breaks the
  // box's own field rule, reported under the nested path.
  s.mutable_box()->set_width(1);
  EXPECT_THAT(Broken(s), ElementsAre(Pair("box.height", "float.gt")));

  vt::Embed e;
  e.add_inputs("a");
  e.add_inputs("b");
  EXPECT_THAT(Broken(e), IsEmpty());
  // With two inputs, no files pass, one file fails and two files pass.
  e.add_files("f");
  EXPECT_THAT(Broken(e), ElementsAre(Pair("", "embed.files")));
  e.add_files("g");
  EXPECT_THAT(Broken(e), IsEmpty());

  vt::PutObject p;
  EXPECT_THAT(Broken(p), IsEmpty());
  p.set_file_id("abc");
  EXPECT_THAT(Broken(p), ElementsAre(Pair("", "put_object.file_pages")));

  vt::Computed c;
  // 3 + 10 gives the 13 in the message, so the text is computed from the values checked. With 6
  // and 1 that rule is quiet, but 6 <= 1 is false and the other rule reports by quoting its
  // expression.
  c.set_a(3);
  c.set_b(10);
  Validator validator;
  auto v = validator.Check(c);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->violations_size(), 1);
  EXPECT_EQ(v->violations(0).rule_id(), "computed.sum");
  EXPECT_EQ(v->violations(0).message(), "the sum is 13");
  c.set_a(6);
  c.set_b(1);
  v = validator.Check(c);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->violations_size(), 1);
  EXPECT_EQ(v->violations(0).message(), "\"this.a <= this.b\" returned false");
}

TEST(ValidatorTest, ValidateReturnsInvalidArgumentWithTheViolationsDetail) {
  Validator validator;
  vt::Nested m;
  m.mutable_inner()->set_id("nope");
  m.mutable_inner()->set_owner_id(kUuid);
  // Its id stays empty, which makes the second violation, counted as "1 more" in the text.
  m.add_many()->set_owner_id(kUuid);
  auto s = validator.Validate(m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), base::Code::kInvalidArgument);
  EXPECT_TRUE(s.error().Is(kInvalid));
  EXPECT_EQ(s.error().rpc_message(),
            "inner.id: must be a valid UUID [string.uuid], and 1 more violation");
  ASSERT_EQ(s.error().details().size(), 1u);
  EXPECT_EQ(s.error().details()[0].type, "buf.validate.Violations");
  buf::validate::Violations detail;
  ASSERT_TRUE(detail.ParseFromString(s.error().details()[0].value));
  ASSERT_EQ(detail.violations_size(), 2);
  EXPECT_EQ(PathText(detail.violations(1).field()), "many[0].id");
  // The list index sits in the element for many; id is a second element.
  EXPECT_EQ(detail.violations(1).field().elements(0).index(), 0u);

  m.mutable_inner()->set_id(kUuid);
  m.mutable_many(0)->set_id(kUuid);
  EXPECT_TRUE(validator.Validate(m).has_value());
}

// A message type made at run time, with rules set on its options, as a schema read from a
// descriptor set would have.
class DynamicSchema {
 public:
  // The generated pool is the underlay, so the import of validate.proto resolves there without
  // being built again.
  explicit DynamicSchema(const std::function<void(google::protobuf::DescriptorProto&)>& edit)
      : pool_(google::protobuf::DescriptorPool::generated_pool()) {
    google::protobuf::FileDescriptorProto file;
    file.set_name("dynamic_test.proto");
    file.set_package("dyn");
    file.set_syntax("proto3");
    file.add_dependency("buf/validate/validate.proto");
    google::protobuf::DescriptorProto* m = file.add_message_type();
    m->set_name("Thing");
    auto* f = m->add_field();
    f->set_name("count");
    f->set_number(1);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    // Runs once count exists and before serialization, so an edit can reach it as
    // mutable_field(0); fields it adds need numbers from 2 up.
    edit(*m);
    // Through bytes, as a descriptor set is read.
    google::protobuf::FileDescriptorProto parsed;
    EXPECT_TRUE(parsed.ParseFromString(file.SerializeAsString()));
    const google::protobuf::FileDescriptor* built = pool_.BuildFile(parsed);
    EXPECT_NE(built, nullptr);
    type_ = built ? built->message_type(0) : nullptr;
  }
  // The message relies on this object's factory and descriptors, so it must be destroyed before
  // the schema.
  std::unique_ptr<google::protobuf::Message> New(int count) {
    std::unique_ptr<google::protobuf::Message> m(factory_.GetPrototype(type_)->New());
    m->GetReflection()->SetInt32(m.get(), type_->FindFieldByName("count"), count);
    return m;
  }

 private:
  // Declared before the factory so that it is destroyed after it: the factory's prototypes use
  // descriptors owned by the pool.
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
  const google::protobuf::Descriptor* type_ = nullptr;
};

TEST(ValidatorTest, RulesOfDynamicSchemasAreRead) {
  DynamicSchema schema([](google::protobuf::DescriptorProto& m) {
    m.mutable_field(0)
        ->mutable_options()
        ->MutableExtension(buf::validate::field)
        ->mutable_int32()
        ->set_gt(2);
  });
  // Declared after the schema, so it goes first and the descriptors outlive it, as the Validator
  // requires.
  Validator validator;
  auto v = validator.Check(*schema.New(1));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->violations_size(), 1);
  EXPECT_EQ(v->violations(0).rule_id(), "int32.gt");
  EXPECT_EQ(v->violations(0).message(), "must be greater than 2");
  EXPECT_TRUE(validator.Validate(*schema.New(3)).has_value());
}

TEST(ValidatorTest, RulesThatDoNotCompileFailEveryCheckOfTheType) {
  // An edit that spoils the schema, and a piece of text the resulting error must contain.
  struct Bad {
    std::function<void(google::protobuf::DescriptorProto&)> edit;
    const char* why;
  };
  std::vector<Bad> bad = {
      {[](auto& m) {
         m.mutable_field(0)
             ->mutable_options()
             ->MutableExtension(buf::validate::field)
             ->mutable_string()
             ->set_uuid(true);
       },
       "dyn.Thing.count: string rules on a field of type int32"},
      {[](auto& m) {
         // Position 6 counts from one: "this." takes five characters, and the unknown name starts
         // at the sixth.
         auto* rule = m.mutable_options()->MutableExtension(buf::validate::message)->add_cel();
         rule->set_id("thing.bad");
         rule->set_expression("this.missing > 0");
       },
       "dyn.Thing: message rule thing.bad: expression \"this.missing > 0\": undefined field "
       "'missing' of dyn.Thing at position 6"},
      {[](auto& m) {
         // Needs a string field of its own: on the int32 count the rule would be refused for its
         // kind, as in the first case.
         auto* f = m.add_field();
         f->set_name("name");
         f->set_number(2);
         f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
         f->mutable_options()
             ->MutableExtension(buf::validate::field)
             ->mutable_string()
             ->set_pattern("(unclosed");
       },
       "dyn.Thing.name: invalid pattern \"(unclosed\""},
      {[](auto& m) {
         // A rule kind this validator does not declare (timestamp rules), as a descriptor set
         // built against a larger rule set would carry it.
         m.mutable_field(0)
             ->mutable_options()
             ->MutableExtension(buf::validate::field)
             ->mutable_unknown_fields()
             ->AddLengthDelimited(22, "");
       },
       "dyn.Thing.count: unsupported rule (FieldRules field 22)"},
  };
  for (const Bad& b : bad) {
    DynamicSchema schema(b.edit);
    Validator validator;
    for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is kept, not retried
      auto v = validator.Validate(*schema.New(1));
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(v.error().Is(kBadRules));
      // Validate passes Check's error on unchanged, so it carries no RPC code, unlike a refusal
      // for broken rules.
      EXPECT_FALSE(v.error().code().has_value());
      EXPECT_THAT(v.error().Message(), ::testing::HasSubstr(b.why));
    }
  }
}

TEST(ValidatorTest, OneValidatorServesManyThreads) {
  Validator validator;
  std::vector<std::thread> threads;
  // Workers only count mismatches here; the one expectation runs after they have all been joined.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 8; ++t) {
    // The loop variable is copied because it changes while threads run; the validator and counter
    // are shared by reference and stay alive until the join. All threads check the same type from
    // the start, so its first compilation is contended too.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        vt::Nested m;
        // Good and bad ids alternate with the parity of i + t, so neighbouring threads expect
        // opposite results at the same step: for t = 0, i = 1 the id is "bad" and one violation is
        // due.
        m.mutable_inner()->set_id((i + t) % 2 == 0 ? kUuid : "bad");
        m.mutable_inner()->set_owner_id(kUuid);
        auto v = validator.Check(m);
        if (!v || v->violations_size() != ((i + t) % 2 == 0 ? 0 : 1)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ostrel::validate
