/*
 * Pins the exact bytes of the encoder, from single strings and numbers up to records, maps, raw
 * JSON and value trees. Low-level cases call AppendString, AppendDouble and AppendFloat directly.
 * The others mostly go through Marshal, which returns either the whole text or an error, and one
 * drives a Writer by hand. The local structs show the two ways a type becomes encodable: a
 * JsonFields list or an EncodeJson function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "json/json.h"

namespace ostrel::json {
namespace {

// Starts from an empty string, so the result is exactly what AppendString adds, quotes included.
std::string Quoted(std::string_view s, Escape e) {
  std::string out;
  AppendString(out, s, e);
  return out;
}

TEST(JsonStringTest, EscapesAsTheStandardEncoder) {
  struct Case {
    std::string in;
    std::string html;  // Escape::kHtml
    std::string none;  // Escape::kNone
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"<b>", R"("\u003cb\u003e")", R"("<b>")"},
      {"a&b>c", R"("a\u0026b\u003ec")", R"("a&b>c")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"/", R"("/")", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"日本 🙂", "\"日本 🙂\"", "\"日本 🙂\""},
      // Invalid UTF-8: one replacement escape per bad byte; a real U+FFFD stays as it is.
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xe2\x80", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // The input is printed on failure because the cases have no names.
    EXPECT_EQ(Quoted(c.in, Escape::kHtml), c.html) << c.in;
    EXPECT_EQ(Quoted(c.in, Escape::kNone), c.none) << c.in;
  }
}

TEST(JsonStringTest, SpecialBytesFoundAtEveryPositionOfLongTexts) {
  // Long runs are scanned in blocks; a special byte anywhere in a block must be seen.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\xff", "\\ufffd"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [raw, escaped] : specials) {
    // With a one-byte special the text is 41 bytes long, which is two 16-byte blocks, one 8-byte
    // word and a last single byte. Moving the special from 0 to 40 puts it in each of these, and
    // the multi-byte ones also straddle block edges, as E2 80 A9 does at 14.
    for (size_t at = 0; at <= 40; ++at) {
      std::string in = std::string(at, 'a') + raw + std::string(40 - at, 'b');
      std::string want = "\"" + std::string(at, 'a') + escaped + std::string(40 - at, 'b') + "\"";
      EXPECT_EQ(Quoted(in, Escape::kHtml), want) << at;
    }
  }
  // Nothing to escape in 1000 bytes: the result must be the input between quotes, copied as one
  // run.
  std::string clean(1000, 'x');
  EXPECT_EQ(Quoted(clean, Escape::kNone), "\"" + clean + "\"");
}

TEST(JsonNumberTest, FloatsInTheShortestGoForm) {
  struct Case {
    double in;
    const char* out;
  };
  // Both switches of layout are tested from each side: 1e20 and 0.000001 stay plain, 1e21 and 1e-7
  // take an exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is
  // already ...992 before encoding. The extremes are the largest double and the smallest one above
  // zero.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100, "100"},
      {3.14159, "3.14159"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value (…677824).
      {123456789012345678901.0, "123456789012345680000"},
      {9007199254740993.0, "9007199254740992"},
      {1e21, "1e+21"},
      {-1.5e21, "-1.5e+21"},
      {1.2345678901234569e23, "1.2345678901234569e+23"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    // Stops the test on false, since out would then be empty and the comparison would only add
    // noise.
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out) << c.out;
  }
  // The same rules at float precision: 0.1f must give "0.1" and not the digits of its double
  // value. 3.4028235e38f is the largest float.
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"},    {16777216.0f, "16777216"}, {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"}, {1e-7f, "1e-7"},           {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& [in, want] : floats) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, in));
    EXPECT_EQ(out, want);
  }
}

TEST(JsonNumberTest, NonFiniteFloatsFailTheWholeEncoding) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, msg] : cases) {
    // The bad number sits between good ones, so a result with part of the list in it would be
    // noticed.
    auto out = Marshal(std::vector<double>{1, v, 2});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(kUnsupportedValue));
    EXPECT_EQ(out.error().Message(), msg);
  }
}

TEST(JsonNumberTest, IntegersAreExact) {
  // The limits of both 64-bit types lie beyond 2^53, so a detour through double would change their
  // digits.
  EXPECT_EQ(*Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(*Marshal(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The one-byte integers are character types underneath; they must be written as numbers, not as
  // text.
  EXPECT_EQ(*Marshal(int8_t{-5}), "-5");
  EXPECT_EQ(*Marshal(uint8_t{200}), "200");
  EXPECT_EQ(*Marshal(true), "true");
}

// JsonFields pairs each JSON name with a pointer to member. This type sets no flags, so both
// members appear even when empty.
struct Call {
  std::string name;
  std::string arguments;
  static constexpr auto JsonFields() {
    return Fields(Field("name", &Call::name), Field("arguments", &Call::arguments));
  }
};

// Only role lacks kOmitEmpty, so it is the one member left in an empty message.
struct Message {
  std::string role;
  std::string content;
  std::vector<Call> tool_calls;
  std::string tool_call_id;
  static constexpr auto JsonFields() {
    return Fields(Field("role", &Message::role), Field("content", &Message::content, kOmitEmpty),
                  Field("tool_calls", &Message::tool_calls, kOmitEmpty),
                  Field("tool_call_id", &Message::tool_call_id, kOmitEmpty));
  }
};

TEST(JsonRecordTest, DeclaredOrderAndOmitEmpty) {
  // The arguments are given in member order: role, content, tool_calls, tool_call_id. The JSON
  // inside content is plain text here, so its quotes come out escaped.
  Message tool{"tool", "{\"ok\":true}", {}, "call_1"};
  EXPECT_EQ(*Marshal(tool), R"({"role":"tool","content":"{\"ok\":true}","tool_call_id":"call_1"})");
  // Empty content is left out although it stands between two written members, and no stray comma
  // may remain.
  Message assistant{"assistant", "", {{"ask_user", "{}"}}, ""};
  EXPECT_EQ(*Marshal(assistant),
            R"({"role":"assistant","tool_calls":[{"name":"ask_user","arguments":"{}"}]})");
  EXPECT_EQ(*Marshal(Message{}), R"({"role":""})");
}

// Puts one member of each kind under kOmitEmpty, plus two lists without it: list shows the default
// for an empty vector and absent_list the effect of kNullIfEmpty.
struct Kinds {
  bool flag = false;
  int count = 0;
  double ratio = 0;
  std::optional<std::string> maybe;
  std::vector<int> list;
  std::vector<int> absent_list;
  std::map<std::string, int> map;
  Call nested;
  static constexpr auto JsonFields() {
    return Fields(
        Field("flag", &Kinds::flag, kOmitEmpty), Field("count", &Kinds::count, kOmitEmpty),
        Field("ratio", &Kinds::ratio, kOmitEmpty), Field("maybe", &Kinds::maybe, kOmitEmpty),
        Field("list", &Kinds::list), Field("absent_list", &Kinds::absent_list, kNullIfEmpty),
        Field("map", &Kinds::map, kOmitEmpty), Field("nested", &Kinds::nested, kOmitEmpty));
  }
};

TEST(JsonRecordTest, EmptyValuesAndListsNullVersusEmpty) {
  // Every omitempty member is empty; a struct never is; [] versus null.
  EXPECT_EQ(*Marshal(Kinds{}),
            R"({"list":[],"absent_list":null,"nested":{"name":"","arguments":""}})");
  Kinds k;
  k.flag = true;
  k.count = -1;
  k.ratio = 0.5;
  // An optional that holds an empty string is not empty itself, so "maybe":"" must appear.
  k.maybe = "";
  k.list = {1, 2};
  // Once the list has an element, kNullIfEmpty makes no difference and it is written as [3].
  k.absent_list = {3};
  k.map = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(*Marshal(k),
            R"({"flag":true,"count":-1,"ratio":0.5,"maybe":"","list":[1,2],"absent_list":[3],)"
            R"("map":{"a":1,"b":2},"nested":{"name":"","arguments":""}})");
}

TEST(JsonRecordTest, MapKeysSortedByBytes) {
  // An unordered_map has no fixed iteration order, so this passes reliably only if the encoder
  // sorts. By bytes B (0x42) comes before a (0x61), and é, which starts with 0xC3, comes last.
  std::unordered_map<std::string, int> m{{"b", 1}, {"B", 2}, {"a", 3}, {"é", 4}, {"ab", 5}};
  EXPECT_EQ(*Marshal(m), R"({"B":2,"a":3,"ab":5,"b":1,"é":4})");
  // The map itself holds 9 before 10; as text "10" comes first because '1' is below '9'.
  std::map<int, bool> by_int{{10, true}, {9, false}};
  EXPECT_EQ(*Marshal(by_int), R"({"10":true,"9":false})");  // sorted as text
  EXPECT_EQ(*Marshal(std::map<std::string, int>{}), "{}");
  // Keys are escaped like strings, HTML mode included.
  EXPECT_EQ(*Marshal(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriterTest, HandWrittenObjectsAndNoTrailingNewline) {
  Writer w(Escape::kNone);
  w.BeginObject();
  w.Field("status", "ok");
  // Omitted as a whole, key and comma included, so "items" follows "status" directly.
  w.Field("empty", std::string(), kOmitEmpty);
  w.Key("items");
  w.BeginArray();
  w.Write(1);
  w.Write("<b>");
  // An empty object inside the array checks that the opening bracket clears the comma and the
  // closing one sets it again for "score".
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Field("score", 0.25);
  w.EndObject();
  // Finish can be called only on an rvalue, hence the move; w is spent afterwards.
  EXPECT_EQ(*std::move(w).Finish(), R"({"status":"ok","items":[1,"<b>",{}],"score":0.25})");
}

TEST(JsonWriterTest, RawValuesAreCompactedAndChecked) {
  struct Case {
    std::string raw;
    std::string html;
    std::string none;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : \"x y\" } ", R"({"a":[1,2],"b":"x y"})",
       R"({"a":[1,2],"b":"x y"})"},
      {R"("<a href=\"x\">&</a>")", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")", "\"\xe2\x80\xa8\""},
      {"\"\\u003c\"", R"("\u003c")", R"("\u003c")"},
      {"", "null", "null"},
      {"12.50", "12.50", "12.50"},  // the literal as written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*Marshal(RawValue{c.raw}), c.html) << c.raw;
    EXPECT_EQ(*Marshal(RawValue{c.raw}, {.escape = Escape::kNone}), c.none) << c.raw;
  }
  // In turn: an unclosed object, two values in one text, a trailing comma, a cut-off word and
  // single quotes.
  for (std::string bad : {"{", "{} {}", "[1,]", "nul", "'x'"}) {
    auto out = Marshal(std::vector<RawValue>{{"1"}, {bad}});
    ASSERT_FALSE(out.has_value()) << bad;
    // Both kinds must match the one error: the writer's own kind and the syntax error it carries
    // as its cause.
    EXPECT_TRUE(out.error().Is(kUnsupportedValue));
    EXPECT_TRUE(out.error().Is(kSyntaxError));
  }
}

TEST(JsonWriterTest, ContentFormOfAText) {
  // The tool-result form: no HTML escaping, no newline after the value.
  EXPECT_EQ(*Marshal(std::string("<b>"), {.escape = Escape::kNone}), "\"<b>\"");
  // The same text with default options, which escape for HTML.
  EXPECT_EQ(*Marshal(std::string("<b>")), "\"\\u003cb\\u003e\"");
}

TEST(JsonWriterTest, OptionalsAndPointers) {
  std::optional<int> none;
  EXPECT_EQ(*Marshal(none), "null");
  // An optional holding 0 is present, so it gives 0 and not null.
  EXPECT_EQ(*Marshal(std::optional<int>(0)), "0");
  std::unique_ptr<Call> p;
  EXPECT_EQ(*Marshal(p), "null");
  // A pointer that is set is written as the object it points to, with no extra layer.
  p = std::make_unique<Call>(Call{"a", "b"});
  EXPECT_EQ(*Marshal(p), R"({"name":"a","arguments":"b"})");
}

struct Custom {
  int x = 0;
};
// Has no JsonFields to rely on, so it writes through the Writer itself: x and its double as a
// two-element array. It must sit in the namespace of Custom, or the lookup by argument type would
// not find it.
void EncodeJson(Writer& w, const Custom& c) {
  w.BeginArray();
  w.Write(c.x);
  w.Write(c.x * 2);
  w.EndArray();
}

TEST(JsonWriterTest, CustomEncoderFoundByArgumentLookup) {
  // Custom is reached through a vector, so the hook must also work for elements and the commas
  // between them must come out right.
  EXPECT_EQ(*Marshal(std::vector<Custom>{{1}, {2}}), "[[1,2],[2,4]]");
}

TEST(JsonValueTest, WritesMembersInOrderAndSortsOnRequest) {
  // Starts as null; the first Set makes it an object.
  Value v;
  v.Set("type", "object");
  v.Set("b", 1.5);
  v.Set("a", Value::Array{Value(), true, int64_t{-3}, "<"});
  EXPECT_EQ(*Marshal(v), R"({"type":"object","b":1.5,"a":[null,true,-3,"\u003c"]})");
  // Moves the members into the order a, b, type. The array under "a" keeps its element order,
  // since only object keys are sorted.
  v.SortKeys();
  EXPECT_EQ(*Marshal(v, {.escape = Escape::kNone}),
            R"({"a":[null,true,-3,"<"],"b":1.5,"type":"object"})");
  // Building the value succeeds with an empty literal; the failure appears only when it is
  // encoded.
  EXPECT_FALSE(Marshal(Value(std::nan(""))).has_value());
}

}  // namespace
}  // namespace ostrel::json
