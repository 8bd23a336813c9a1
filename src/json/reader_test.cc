/*
 * Tests decoding JSON text into structs, scalars, maps, raw text and generic values, and writing
 * those back. Structs list their members through JsonFields, and Args is the target that many of
 * the tests share. Errors are compared by kind and often by exact message, so rewording a message
 * in the reader breaks cases here. Other tests move one awkward byte through every position of a
 * scanned word, nest to the depth limit, and compare Validate with nlohmann::json on randomly
 * edited texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "json/json.h"

namespace ostrel::json {
namespace {

// Element type of Args::steps, which makes the tests cover a record inside an array inside a
// record.
struct Step {
  std::string title;
  std::string status;
  static constexpr auto JsonFields() {
    return Fields(Field("title", &Step::title), Field("status", &Step::status));
  }
};

// Has one member for each shape of target: an array of strings, an integer, an optional, a flag
// and an array of records. The defaults matter, because a member absent from the text keeps its
// own.
struct Args {
  std::vector<std::string> expressions;
  int64_t scan_index = -1;
  std::optional<double> limit;
  bool multiple = false;
  std::vector<Step> steps;
  static constexpr auto JsonFields() {
    return Fields(Field("expressions", &Args::expressions), Field("scan_index", &Args::scan_index),
                  Field("limit", &Args::limit), Field("multiple", &Args::multiple),
                  Field("steps", &Args::steps));
  }
};

// Unknown members are still refused with these options, as allow_unknown_fields is not set.
constexpr DecodeOptions kArgs{.max_bytes = 65536};

TEST(JsonDecodeTest, DecodesRecordsFieldByField) {
  Args a;
  ASSERT_TRUE(Decode(R"({"expressions":["1+1","2*3"],"scan_index":2,"limit":0.5,)"
                     R"("multiple":true,"steps":[{"title":"Read","status":"done"}]})",
                     &a, kArgs));
  EXPECT_EQ(a.expressions, (std::vector<std::string>{"1+1", "2*3"}));
  EXPECT_EQ(a.scan_index, 2);
  EXPECT_EQ(a.limit, 0.5);
  EXPECT_TRUE(a.multiple);
  // An assertion that stops the test, since the lines below index the first element.
  ASSERT_EQ(a.steps.size(), 1u);
  EXPECT_EQ(a.steps[0].title, "Read");
  EXPECT_EQ(a.steps[0].status, "done");
}

TEST(JsonDecodeTest, OneValueWithBlanksAroundIt) {
  Args a;
  EXPECT_TRUE(Decode(" \t\r\n{\"multiple\":true}  \n\n ", &a, kArgs));
  EXPECT_TRUE(a.multiple);
}

// Each row gives a text, the kind its error must have and the exact message. Rows for syntax
// errors come first, then unknown members, then type mismatches.
TEST(JsonDecodeTest, RefusesWhatStrictDecodingRefuses) {
  struct Case {
    std::string text;
    const base::ErrorKind* kind;
    std::string message;
  };
  // Some messages follow from where reading stops. In {"scan_index":01} the number ends after the
  // 0, so the 1 is reported as standing where a comma belongs. Offsets count bytes from zero:
  // {"scan_index": takes 14 bytes, so its value is at offset 14. 1.0 and 1e2 are refused for an
  // integer although their values are whole, and 9223372036854775808 is one more than int64_t can
  // hold.
  const Case cases[] = {
      {"", &kSyntaxError, "unexpected end of JSON input"},
      {"   ", &kSyntaxError, "unexpected end of JSON input"},
      {"{} {}", &kSyntaxError, "invalid character '{' after top-level value"},
      {"{}x", &kSyntaxError, "invalid character 'x' after top-level value"},
      {R"({"scan_index":1,})", &kSyntaxError,
       "invalid character '}' looking for beginning of object key string"},
      {R"({"expressions":[1,]})", &kSyntaxError,
       "invalid character ']' looking for beginning of value"},
      {R"({"scan_index":01})", &kSyntaxError, "invalid character '1' after object key:value pair"},
      {R"({"limit":.5})", &kSyntaxError, "invalid character '.' looking for beginning of value"},
      {R"({"limit":1.})", &kSyntaxError,
       "invalid character '}' after decimal point in numeric literal"},
      {"{\"title\":\"a\nb\"}", &kSyntaxError, "invalid character '\\n' in string literal"},
      {R"({"x":"\q"})", &kSyntaxError, "invalid character 'q' in string escape code"},
      {R"({"x":"\u12G4"})", &kSyntaxError,
       "invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"multiple\":tru}", &kSyntaxError,
       "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\" 1}", &kSyntaxError, "invalid character '1' after object key"},
      {"[1 2]", &kSyntaxError, "invalid character '2' after array element"},
      {"{'a':1}", &kSyntaxError,
       "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\":1", &kSyntaxError, "unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", &kSyntaxError, "invalid character '\\xef' looking for beginning of value"},
      {R"({"nope":1})", &kUnknownField, "json: unknown field \"nope\""},
      {R"({"steps":[{"title":"a","owner":"b"}]})", &kUnknownField, "json: unknown field \"owner\""},
      {R"({"scan_index":"2"})", &kTypeError,
       "json: cannot decode string into integer at offset 14"},
      {R"({"scan_index":1.0})", &kTypeError, "json: cannot decode number 1.0 into an integer"},
      {R"({"scan_index":1e2})", &kTypeError, "json: cannot decode number 1e2 into an integer"},
      {R"({"scan_index":9223372036854775808})", &kTypeError,
       "json: cannot decode number 9223372036854775808 into an integer"},
      {R"({"limit":1e400})", &kTypeError, "json: cannot decode number 1e400 into a 64-bit float"},
      {R"({"expressions":"1+1"})", &kTypeError,
       "json: cannot decode string into array at offset 15"},
      {R"({"expressions":[1]})", &kTypeError,
       "json: cannot decode number into string at offset 16"},
      {"[]", &kTypeError, "json: cannot decode array into object at offset 0"},
      // A syntax error anywhere wins over an earlier unknown field.
      {R"({"nope":1,"x":})", &kSyntaxError, "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // A new target for each row, so that nothing from an earlier failed decode carries over.
    Args a;
    auto s = Decode(c.text, &a, kArgs);
    // Stops here on an unexpected success, because s.error() may be read only after a failure.
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_TRUE(s.error().Is(*c.kind)) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s.error().Message(), c.message) << c.text;
  }
}

TEST(JsonDecodeTest, SizeLimitCountsBytes) {
  // The text around the x's is 20 bytes: 17 before them and 3 after. That makes the total exactly
  // 65536, which must still pass.
  std::string at_limit = "{\"expressions\":[\"" + std::string(65536 - 20, 'x') + "\"]}";
  ASSERT_EQ(at_limit.size(), 65536u);
  Args a;
  EXPECT_TRUE(Decode(at_limit, &a, kArgs));
  // The extra byte is a blank, so the text remains valid JSON and its length alone can cause the
  // refusal.
  std::string over = at_limit + " ";
  auto s = Decode(over, &a, kArgs);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kTooLarge));
  EXPECT_TRUE(Decode(over, &a));  // no limit by default
}

TEST(JsonDecodeTest, UnknownFieldsAllowedOnRequest) {
  Args a;
  // The unknown member holds nested containers and stands first, so "multiple" is read correctly
  // only if the whole value was passed over.
  EXPECT_TRUE(Decode(R"({"nope":{"deep":[1,{"x":null}]},"multiple":true})", &a,
                     {.allow_unknown_fields = true}));
  EXPECT_TRUE(a.multiple);
}

TEST(JsonDecodeTest, NamesMatchExactlyThenWithoutCase) {
  Args a;
  ASSERT_TRUE(Decode(R"({"Multiple":true,"SCAN_INDEX":4})", &a));
  EXPECT_TRUE(a.multiple);
  EXPECT_EQ(a.scan_index, 4);
  // U+212A KELVIN SIGN folds like k; "ſ" (long s) folds like s.
  struct K {
    int kind = 0;
    int size = 0;
    static constexpr auto JsonFields() {
      return Fields(Field("kind", &K::kind), Field("size", &K::size));
    }
  } k;
  // The keys are "kind" and "size" with their first letters replaced by those two characters in
  // UTF-8. Each hex escape ends where it should because the next letter, 'i', is not a hex digit.
  ASSERT_TRUE(Decode("{\"\xe2\x84\xaaind\":1,\"\xc5\xbfize\":2}", &k));
  EXPECT_EQ(k.kind, 1);
  EXPECT_EQ(k.size, 2);
}

// A repeated array replaces the earlier one rather than adding to it, so expressions ends up
// empty. In a parsed Value the repeated member keeps its first place and takes the last value: a,
// b, a gives a:3, then b:2.
TEST(JsonDecodeTest, DuplicateMembersLastWins) {
  Args a;
  ASSERT_TRUE(
      Decode(R"({"scan_index":1,"scan_index":2,"expressions":["a"],"expressions":[]})", &a));
  EXPECT_EQ(a.scan_index, 2);
  EXPECT_TRUE(a.expressions.empty());
  auto v = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*Marshal(*v), R"({"a":3,"b":2})");
}

// Every member starts with a value other than its default, so that "left alone" can be told from
// "reset". The integer and the flag keep theirs, while the optional and the array are emptied.
TEST(JsonDecodeTest, NullLeavesScalarsAndEmptiesContainers) {
  Args a;
  a.scan_index = 7;
  a.multiple = true;
  a.limit = 1;
  a.expressions = {"x"};
  ASSERT_TRUE(Decode(R"({"scan_index":null,"multiple":null,"limit":null,"expressions":null})", &a));
  EXPECT_EQ(a.scan_index, 7);
  EXPECT_TRUE(a.multiple);
  EXPECT_FALSE(a.limit.has_value());
  EXPECT_TRUE(a.expressions.empty());
  Args b;
  b.scan_index = 3;
  EXPECT_TRUE(Decode("null", &b));  // the whole target stays as it was
  EXPECT_EQ(b.scan_index, 3);
}

TEST(JsonDecodeTest, StringsDecodeEscapesAndRepairUtf8) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u65e5")", "é日"},
      {R"("\ud83d\ude42")", "🙂"},
      {R"("\ud83d")", "\xef\xbf\xbd"},    // lone high surrogate
      {R"("\ude42x")", "\xef\xbf\xbdx"},  // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                         // high surrogate then no low one
      {"\"a\xff\"", "a\xef\xbf\xbd"},                // invalid byte
      {"\"\xe2\x80\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated sequence: one per byte
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_TRUE(Decode(c.json, &s)) << c.json;
    EXPECT_EQ(s, c.want) << c.json;
  }
}

// Long strings are scanned eight bytes at a time: a byte that needs care is found at every
// position of such a word, also the last before the closing quote.
TEST(JsonDecodeTest, EveryByteThatNeedsCareIsSeenWhereverItStands) {
  struct Case {
    std::string inner;    // put into a run of 'a'
    std::string decoded;  // what it reads as; empty: the text is refused
  };
  // The zero byte is built by count, because a C string would end before it.
  const Case cases[] = {
      {R"(\n)", "\n"},            // an escape
      {R"(\")", "\""},            // an escaped quote
      {R"(\u00e9)", "\xc3\xa9"},  // a \u escape
      {"\xc3\xa9", "\xc3\xa9"},   // a multi-byte sequence
      {"\xff", "\xef\xbf\xbd"},   // an invalid byte
      {"\x7f", "\x7f"},           // DEL is plain
      {"\x1f", ""},               // control bytes are refused
      {std::string(1, '\0'), ""},
      {"\t", ""},
  };
  for (const Case& c : cases) {
    // Words are read from just after the opening quote, so the byte falls at position at % 8 of a
    // word. Running from 0 to 24 covers each position three times over, with none to three full
    // words of plain text ahead of it.
    for (size_t at = 0; at <= 24; ++at) {
      // With 0 the closing quote follows directly. 7, 8 and 9 lie on both sides of one full word,
      // which varies whether the end is reached by words or by single bytes.
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string json = "\"" + std::string(at, 'a') + c.inner + std::string(after, 'a') + "\"";
        std::string s;
        auto read = Decode(json, &s);
        // Names the failing combination in the checks below, as one line of code serves them all.
        SCOPED_TRACE(::testing::Message() << "at " << at << " after " << after << ": " << json);
        if (c.decoded.empty()) {
          EXPECT_FALSE(read.has_value());
          continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().Message();
        EXPECT_EQ(s, std::string(at, 'a') + c.decoded + std::string(after, 'a'));
      }
    }
  }
  // A string cut short in the middle of a word is refused.
  for (size_t length = 0; length <= 17; ++length) {
    std::string s;
    EXPECT_FALSE(Decode("\"" + std::string(length, 'a'), &s).has_value()) << length;
  }
}

// Tries the edges of each type: the lowest int32_t fits and one above the highest does not; 255
// fits uint8_t, but 256 and -1 do not.
TEST(JsonDecodeTest, NumbersIntoEachTarget) {
  int32_t i32 = 0;
  EXPECT_TRUE(Decode("-2147483648", &i32));
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(Decode("2147483648", &i32));
  uint8_t u8 = 0;
  EXPECT_TRUE(Decode("255", &u8));
  EXPECT_FALSE(Decode("256", &u8));
  EXPECT_FALSE(Decode("-1", &u8));
  // Starts at 5 so that the zero below can come only from decoding "-0".
  int64_t i64 = 5;
  EXPECT_TRUE(Decode("-0", &i64));
  EXPECT_EQ(i64, 0);
  double d = 0;
  EXPECT_TRUE(Decode("1e-400", &d));  // underflow reads as zero
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(Decode("-12.5E+1", &d));
  EXPECT_EQ(d, -125);
  float f = 0;
  // Fits a double, but is above the largest float, about 3.4e38, so the range is that of the
  // target.
  EXPECT_FALSE(Decode("1e39", &f));
  EXPECT_TRUE(Decode("0.1", &f));
  EXPECT_EQ(f, 0.1f);
}

TEST(JsonDecodeTest, MapsRawValuesAndValues) {
  // "keep" is not in the text and must survive: decoding into a map adds to and overwrites its
  // entries, but does not clear it first.
  std::map<std::string, int> m{{"keep", 1}};
  ASSERT_TRUE(Decode(R"({"a":1,"b":2,"a":3})", &m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 3}, {"b", 2}, {"keep", 1}}));

  struct Holder {
    std::string name;
    RawValue args;
    Value any;
    static constexpr auto JsonFields() {
      return Fields(Field("name", &Holder::name), Field("args", &Holder::args),
                    Field("any", &Holder::any));
    }
  } h;
  ASSERT_TRUE(
      Decode(R"({"args": { "b" : [1, 2.50] } ,"any":{"z":[true,null,"s",-1e3]},"name":"n"})", &h));
  // The raw text keeps its inner blanks and the spelling 2.50, and loses the blanks around the
  // value. Marshal further down removes the inner blanks too, but leaves 2.50 as it is.
  EXPECT_EQ(h.args.text, R"({ "b" : [1, 2.50] })");
  ASSERT_TRUE(h.any.is_object());
  EXPECT_EQ(*Marshal(h.any), R"({"z":[true,null,"s",-1e3]})");
  EXPECT_EQ(h.any.Find("z")->as_array()[3].AsDouble(), -1000);
  // The value is whole, yet AsInt gives nothing for a literal written with an exponent.
  EXPECT_EQ(h.any.Find("z")->as_array()[3].AsInt(), std::nullopt);
  // Members come out in the order JsonFields lists them, not in that of the text, where "name"
  // came last.
  EXPECT_EQ(*Marshal(h), R"({"name":"n","args":{"b":[1,2.50]},"any":{"z":[true,null,"s",-1e3]}})");
}

TEST(JsonDecodeTest, NestingIsBounded) {
  // Arrays nested exactly to the limit with nothing inside, so that the text is 2 * kMaxDepth
  // bytes long.
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*Marshal(*v), ok);
  // Copying, comparing, sorting and freeing each have to cope with the full depth, not just
  // parsing.
  Value copy = *v;
  EXPECT_EQ(copy, *v);
  copy.SortKeys();
  copy = Value();  // frees the deep copy
  RawValue raw;
  EXPECT_TRUE(Decode(ok, &raw));
  // One level more: the innermost '[' is number kMaxDepth + 1 and is the one refused.
  std::string deep = "[" + ok + "]";
  auto s = Parse(deep);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "invalid character '[' exceeded max nesting depth");
}

TEST(JsonDecodeTest, RoundTripThroughValue) {
  const std::string text =
      R"({"type":"object","properties":{"q":{"type":"string","maxLength":4000}},)"
      R"("required":["q"],"additionalProperties":false,"n":-0.5e-3})";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  // Equal to the byte, so member order and the number's spelling, -0.5e-3, both survive the trip.
  EXPECT_EQ(*Marshal(*v), text);
  EXPECT_EQ(*Parse(text), *v);
  // The pairs differ in one respect each: a nested element, a member name, and the length.
  EXPECT_NE(*Parse("[[1],2]"), *Parse("[[2],2]"));
  EXPECT_NE(*Parse(R"({"a":1})"), *Parse(R"({"b":1})"));
  EXPECT_NE(*Parse("[1]"), *Parse("[1,1]"));
  EXPECT_NE(*Parse("1"), *Parse("1.0"));  // literals are kept, so they differ
}

struct Point {
  int x = 0, y = 0;
};
// Found through Point's namespace when the decoder meets a Point, which has no JsonFields. It
// decodes into a local vector first, so *p is not touched when the input is malformed or the count
// is wrong.
base::Status DecodeJson(Decoder& d, Point* p) {
  std::vector<int> xy;
  if (auto s = d.Decode(&xy); !s) return s;
  if (xy.size() != 2) return base::Fail(kTypeError, "a point is two numbers");
  p->x = xy[0];
  p->y = xy[1];
  return {};
}

TEST(JsonDecodeTest, CustomDecoderFoundByArgumentLookup) {
  std::vector<Point> pts;
  ASSERT_TRUE(Decode("[[1,2],[3,4]]", &pts));
  EXPECT_EQ(pts[1].y, 4);
  // The inner text is a valid array of integers, so it is the size check in DecodeJson that makes
  // the outer call fail.
  EXPECT_FALSE(Decode("[[1]]", &pts));
}

}  // namespace
}  // namespace ostrel::json

namespace ostrel::json {
namespace {

// Embedded in Row below, so its two members are also checked without an object of their own around
// them.
struct Cite {
  std::string document_id;
  int32_t page_index = 0;
  static constexpr auto JsonFields() {
    return Fields(Field("document_id", &Cite::document_id), Field("page_index", &Cite::page_index));
  }
};

// Embed lists citation without a name: its members join those of Row in one flat object, ahead of
// "name".
struct Row {
  Cite citation;
  std::string name;
  static constexpr auto JsonFields() {
    return Fields(Embed(&Row::citation), Field("name", &Row::name, kOmitEmpty));
  }
};

TEST(JsonEmbedTest, EmbeddedFieldsAreMembersOfTheOuterObject) {
  Row r{{"d1", 3}, "n"};
  EXPECT_EQ(*Marshal(r), R"({"document_id":"d1","page_index":3,"name":"n"})");
  Row back;
  // The embedded members stand on both sides of nothing special here: they follow "name", in
  // reverse order, and one is in capitals, so matching by name works for them as for direct
  // members.
  ASSERT_TRUE(Decode(R"({"name":"x","PAGE_INDEX":7,"document_id":"d2"})", &back));
  EXPECT_EQ(back.citation.document_id, "d2");
  EXPECT_EQ(back.citation.page_index, 7);
  EXPECT_EQ(back.name, "x");
  // The C++ member's name is not part of the JSON form, so it counts as unknown.
  auto s = Decode(R"({"citation":{}})", &back);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kUnknownField));
}

}  // namespace
}  // namespace ostrel::json

namespace ostrel::json {
namespace {

// The grammar against an independent strict parser: mutated texts (ASCII only, shallow, where
// both follow RFC 8259) must be accepted or refused alike.
TEST(JsonGrammarTest, AgreesWithAnIndependentParserOnMutatedTexts) {
  const std::string seeds[] = {
      R"({"a":[1,-2.5e+3,true,false,null,"x\"y\\z\u0041"],"b":{"c":{}},"d":[]})",
      R"([0,0.0,-0,1E5,1e-5,"",{"k":"v","k2":[{"n":null}]}])",
      R"("just a string")",
      R"(  {"sp" : [ 1 , 2 ] }  )",
  };
  // Mostly bytes that mean something to the grammar, so that many edits land near the line between
  // valid and invalid. The tab and newline are blanks between tokens but are refused inside
  // strings.
  const std::string alphabet = "{}[]:,\"\\ 0123456789-+.eEtrufalsn\tx\n";
  // A fixed seed, and plain remainders instead of library distributions, whose results differ
  // between implementations, so a failing text comes up again on the next run.
  std::mt19937 rng(20261230);
  for (const auto& seed : seeds) {
    for (int k = 0; k < 3000; ++k) {
      std::string s = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      // One to three edits. The test for an empty string protects the remainder by s.size() below
      // from dividing by zero.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        size_t at = rng() % s.size();
        char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            s[at] = c;
            break;
          // Inserts before an existing byte, so this case never adds one at the very end.
          case 1:
            s.insert(s.begin() + static_cast<long>(at), c);
            break;
          default:
            s.erase(at, 1);
        }
      }
      bool ours = Validate(s).has_value();
      bool theirs = nlohmann::json::accept(s);
      // Neither answer is taken as right in advance; a mismatch prints the text, which can then
      // become a fixed case.
      EXPECT_EQ(ours, theirs) << s;
    }
  }
}

}  // namespace
}  // namespace ostrel::json
