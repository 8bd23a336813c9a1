/*
 * Checks the protocol helpers directly, with no server or connection: most tests write a value
 * with one function, read it back with its counterpart, and then feed the reader malformed input.
 * Tables of cases cover the code mappings and timeouts. Some expectations compare exact JSON text
 * or bytes, so a change in the wire format fails here even if both directions still agree with
 * each other.
 */
#include "rpc/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connecttest/v1/test_service.pb.h"

namespace ostrel::rpc {
namespace {

using base::Code;
using ::testing::HasSubstr;

// The table is written out by hand, so a new code needs a row here too. kOk is left out, as it is
// no error.
TEST(CodesTest, StatusOfEveryCode) {
  struct Case {
    Code code;
    int status;
  };
  const Case cases[] = {
      {Code::kCanceled, 499},           {Code::kUnknown, 500},
      {Code::kInvalidArgument, 400},    {Code::kDeadlineExceeded, 504},
      {Code::kNotFound, 404},           {Code::kAlreadyExists, 409},
      {Code::kPermissionDenied, 403},   {Code::kResourceExhausted, 429},
      {Code::kFailedPrecondition, 400}, {Code::kAborted, 409},
      {Code::kOutOfRange, 400},         {Code::kUnimplemented, 501},
      {Code::kInternal, 500},           {Code::kUnavailable, 503},
      {Code::kDataLoss, 500},           {Code::kUnauthenticated, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpStatusForCode(c.code), c.status) << base::CodeName(c.code);
  }
}

// The last four rows go through the default branch. 409 is among them although two codes are sent
// with that status.
TEST(CodesTest, CodeOfStatusWithoutBody) {
  struct Case {
    int status;
    Code code;
  };
  const Case cases[] = {
      {400, Code::kInternal},      {401, Code::kUnauthenticated}, {403, Code::kPermissionDenied},
      {404, Code::kUnimplemented}, {429, Code::kUnavailable},     {502, Code::kUnavailable},
      {503, Code::kUnavailable},   {504, Code::kUnavailable},     {500, Code::kUnknown},
      {409, Code::kUnknown},       {302, Code::kUnknown},         {418, Code::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(CodeForHttpStatus(c.status), c.code) << c.status;
}

TEST(EnvelopeTest, RoundTripAcrossArbitrarySplits) {
  std::string stream;
  AppendEnvelope(stream, 0, "one");
  // 70'000 is 0x011170, so this length fills three of the four length bytes and would expose a
  // wrong byte order.
  AppendEnvelope(stream, kFlagCompressed, std::string(70'000, 'x'));
  AppendEnvelope(stream, kFlagEndStream, "{}");
  // The explicit length is needed because the literal holds NUL bytes, at which a plain string
  // would end.
  EXPECT_EQ(stream.substr(0, 5), std::string("\x00\x00\x00\x00\x03", 5));
  // Step 1 splits inside heads, 5 equals the head's size, and 1 << 20 delivers the whole stream in
  // one append.
  for (size_t step : {1u, 3u, 5u, 4096u, 1u << 20}) {
    EnvelopeReader reader(1 << 20, Code::kInvalidArgument);
    std::vector<Envelope> got;
    for (size_t i = 0; i < stream.size(); i += step) {
      reader.buffer().append(stream.substr(i, step));
      // One append can complete several envelopes, so the reader is drained until it asks for more
      // bytes.
      while (true) {
        auto e = reader.Next();
        ASSERT_TRUE(e.has_value());
        if (!*e) break;
        got.push_back(std::move(**e));
      }
    }
    EXPECT_TRUE(reader.Finish().has_value());
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0].flags, 0);
    EXPECT_EQ(got[0].payload, "one");
    EXPECT_EQ(got[1].flags, kFlagCompressed);
    EXPECT_EQ(got[1].payload.size(), 70'000u);
    EXPECT_EQ(got[2].flags, kFlagEndStream);
    EXPECT_EQ(got[2].payload, "{}");
  }
}

TEST(EnvelopeTest, MalformedEnvelopesAreErrors) {
  {
    // The payload is one byte over the bound of 10. This error is kResourceExhausted, not the
    // framing code given to the constructor.
    EnvelopeReader reader(10, Code::kInternal);
    AppendEnvelope(reader.buffer(), 0, std::string(11, 'a'));
    auto e = reader.Next();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), Code::kResourceExhausted);
  }
  {
    // 0x04 is outside the two known flags, a framing error, so here the constructor's code is
    // reported.
    EnvelopeReader reader(10, Code::kInternal);
    AppendEnvelope(reader.buffer(), 0x04, "a");
    auto e = reader.Next();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().code(), Code::kInternal);
  }
  // First a head cut off after two bytes, then a full head that announces five payload bytes with
  // only two present. Next cannot tell these from a slow stream and asks for more; Finish makes
  // them errors.
  for (std::string partial : {std::string("\x00\x00", 2), std::string("\x00\x00\x00\x00\x05"
                                                                      "ab",
                                                                      7)}) {
    EnvelopeReader reader(10, Code::kInvalidArgument);
    reader.buffer() = partial;
    auto e = reader.Next();
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->has_value());
    auto end = reader.Finish();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().code(), Code::kInvalidArgument);
  }
}

TEST(CodecTest, ProtoAndJsonRoundTrip) {
  ::connecttest::v1::EchoResponse m;
  m.set_text("ü");
  // This is -9007199254740993, which a double cannot hold. It survives because protobuf JSON
  // writes 64-bit integers as strings.
  m.set_number(-(1LL << 53) - 1);
  m.set_payload(std::string("\0\1", 2));
  for (auto codec : {ProtoCodec(), JsonCodec()}) {
    std::string bytes;
    ASSERT_TRUE(codec->Marshal(m, &bytes).has_value());
    ::connecttest::v1::EchoResponse back;
    ASSERT_TRUE(codec->Unmarshal(bytes, &back).has_value()) << codec->name();
    // Comparing serialized bytes checks all the fields at once, including the NUL in the payload.
    EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString()) << codec->name();
  }
  std::string json;
  ASSERT_TRUE(JsonCodec()->Marshal(m, &json).has_value());
  EXPECT_EQ(json, R"({"text":"ü","number":"-9007199254740993","payload":"AAE="})");
}

TEST(EnvelopeTest, AMessageFramedInPlaceIsTheEnvelopeOfItsEncoding) {
  ::connecttest::v1::EchoResponse m;
  m.set_text(std::string(300, 'x'));  // a length past one byte in the head
  m.set_number(7);
  // The two codecs cover both ways of appending: the binary one overrides MarshalAppend, the JSON
  // one uses the default.
  for (auto codec : {ProtoCodec(), JsonCodec()}) {
    std::string encoded;
    ASSERT_TRUE(codec->Marshal(m, &encoded).has_value());
    // Starting with four bytes makes the envelope's offset non-zero, so a head patched at the
    // start of the buffer would fail.
    std::string expected = "kept";
    AppendEnvelope(expected, 0, encoded);
    std::string framed = "kept";  // what the buffer held stays before the envelope
    ASSERT_TRUE(AppendMessageEnvelope(framed, *codec, m).has_value()) << codec->name();
    EXPECT_EQ(framed, expected) << codec->name();
  }
}

TEST(CodecTest, JsonReadsBothSpellingsAndRefusesBadInput) {
  ::connecttest::v1::CountRequest m;
  ASSERT_TRUE(JsonCodec()->Unmarshal(R"({"fail_after":2})", &m).has_value());
  EXPECT_EQ(m.fail_after(), 2);
  ASSERT_TRUE(JsonCodec()->Unmarshal(R"({"failAfter":4,"unknown":true})", &m).has_value());
  EXPECT_EQ(m.fail_after(), 4);
  // The same unknown field that the lenient codec skipped above is an error for the strict one.
  EXPECT_FALSE(JsonCodec(false)->Unmarshal(R"({"unknown":true})", &m).has_value());
  EXPECT_FALSE(JsonCodec()->Unmarshal(R"({"count":"many"})", &m).has_value());
  EXPECT_FALSE(JsonCodec()->Unmarshal("[1]", &m).has_value());
  // A length-delimited field that announces five bytes and then ends.
  EXPECT_FALSE(ProtoCodec()->Unmarshal("\x0a\x05", &m).has_value());
  auto err = JsonCodec()->Unmarshal("{", &m);
  ASSERT_FALSE(err.has_value());
  // The error names the message type, so a log line tells which message was malformed.
  EXPECT_THAT(err.error().Message(), HasSubstr("connecttest.v1.CountRequest"));
}

TEST(CodecTest, MediaTypeDropsParametersAndCase) {
  EXPECT_EQ(MediaType("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(MediaType(" application/proto "), "application/proto");
  EXPECT_EQ(MediaType(""), "");
}

TEST(GzipTest, RoundTripBoundAndGarbage) {
  std::string data(200'000, 'q');
  std::string packed = Gzip(data);
  EXPECT_LT(packed.size(), 2000u);
  auto back = Gunzip(packed, data.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
  // One byte below the real size, while the call above used exactly that size: the bound itself is
  // still allowed.
  auto bomb = Gunzip(packed, data.size() - 1);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_TRUE(bomb.error().Is(kMessageTooLarge));
  EXPECT_FALSE(Gunzip("plain text", 100).has_value());
  // A stream cut in half must fail, not return the part that could be inflated.
  EXPECT_FALSE(Gunzip(packed.substr(0, packed.size() / 2), 1 << 20).has_value());
  // Empty output fits even a bound of zero.
  EXPECT_EQ(*Gunzip(Gzip(""), 0), "");
}

TEST(ErrorJsonTest, WritesCodeMessageAndUnpaddedDetails) {
  // Values of one and two bytes cover both remainders that would need padding. The keys come out
  // in alphabetical order, not insertion order, because the JSON library's default object type
  // sorts them.
  auto e = base::Error::Rpc(Code::kNotFound, "no \"x\"", {{"a.B", "\x01"}, {"c.D", "ab"}});
  EXPECT_EQ(
      ErrorJson(e),
      R"({"code":"not_found","details":[{"type":"a.B","value":"AQ"},{"type":"c.D","value":"YWI"}],"message":"no \"x\""})");
  // A wrapped RPC error keeps its own code and message.
  EXPECT_EQ(ErrorJson(e.Wrap("load")), ErrorJson(e));
  // Anything else is unknown with its whole text.
  EXPECT_EQ(ErrorJson(base::Error("disk full").Wrap("save")),
            R"({"code":"unknown","message":"save: disk full"})");
  // An empty message is left out instead of being written as "".
  EXPECT_EQ(ErrorJson(base::Error::Rpc(Code::kInternal, "")), R"({"code":"internal"})");
}

TEST(ErrorJsonTest, ReadsPeersErrors) {
  auto e = ErrorFromJson(
      R"({"code":"permission_denied","message":"m","details":[{"type":"a.B","value":"AQ==","debug":{"x":1}},{"type":"c.D","value":"YWI"},{"type":"bad","value":"!!"}]})",
      Code::kUnknown);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code(), Code::kPermissionDenied);
  EXPECT_EQ(e->rpc_message(), "m");
  // Of three details, the one whose value is "!!" is dropped and the error survives. The padded
  // and unpadded values are both read, and the extra `debug` member is ignored.
  ASSERT_EQ(e->details().size(), 2u);
  EXPECT_EQ(e->details()[0], (base::ErrorDetail{"a.B", "\x01"}));
  EXPECT_EQ(e->details()[1], (base::ErrorDetail{"c.D", "ab"}));
  // No code: the status's; an unknown name: unknown.
  EXPECT_EQ(ErrorFromJson(R"({"message":"m"})", Code::kUnavailable)->code(), Code::kUnavailable);
  EXPECT_EQ(ErrorFromJson(R"({"code":"weird"})", Code::kUnavailable)->code(), Code::kUnknown);
  // Three ways to be no Connect error: not JSON, JSON that is not an object, and a code that is
  // not a string.
  EXPECT_FALSE(ErrorFromJson("<html>", Code::kUnknown).has_value());
  EXPECT_FALSE(ErrorFromJson("[]", Code::kUnknown).has_value());
  EXPECT_FALSE(ErrorFromJson(R"({"code":5})", Code::kUnknown).has_value());
}

TEST(EndStreamTest, RoundTripAndBadPayloads) {
  EXPECT_EQ(EndStreamJson(nullptr, {}), "{}");
  http::Headers md{{"X-A", "1"}, {"X-A", "2"}, {"X-B", "3"}};
  auto e = base::Error::Rpc(Code::kAborted, "stop");
  auto parsed = ParseEndStream(EndStreamJson(&e, md));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->error.has_value());
  EXPECT_EQ(parsed->error->code(), Code::kAborted);
  EXPECT_EQ(parsed->error->rpc_message(), "stop");
  // Looked up in lower case although written as "X-A": header names match without regard to case,
  // and both values survive the trip.
  EXPECT_EQ(parsed->trailers.GetAll("x-a").size(), 2u);
  EXPECT_EQ(parsed->trailers.Value("X-B"), "3");
  auto ok = ParseEndStream("{}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->error.has_value());
  // These fail at different depths: parsing, the top-level type, the error's type, a metadata
  // value that is no array, and an array element that is no string.
  for (const char* bad : {"", "nope", "[]", R"({"error":3})", R"({"metadata":{"a":"b"}})",
                          R"({"metadata":{"a":[1]}})"}) {
    EXPECT_FALSE(ParseEndStream(bad).has_value()) << bad;
  }
}

TEST(TimeoutTest, Parse) {
  struct Case {
    std::string text;
    int64_t ms;  // -1: refused
  };
  const Case cases[] = {
      {"1", 1},   {"250", 250},      {"9999999999", 9'999'999'999},
      {"0", -1},  {"", -1},          {"12345678901", -1},
      {"-1", -1}, {"1.5", -1},       {" 5", -1},
      {"5s", -1}, {"0000000001", 1},
  };
  // Ten digits is the longest text accepted, so the eleven-digit row is refused for its length
  // although all its characters are digits.
  for (const auto& c : cases) {
    auto t = ParseTimeout(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(t->count(), c.ms) << c.text;
    }
  }
}

TEST(TimeoutTest, Format) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(FormatTimeout(std::chrono::milliseconds(1500)), "1500");
  EXPECT_EQ(FormatTimeout(nanoseconds(1)), "1");
  // One nanosecond over a full millisecond rounds up to the next.
  EXPECT_EQ(FormatTimeout(nanoseconds(1'000'001)), "2");
  // This is 9'000'000'000'000 ms, which is cut to the largest ten-digit value. The count in
  // nanoseconds, 9 * 10^18, still fits in int64_t.
  EXPECT_EQ(FormatTimeout(std::chrono::seconds(9'000'000'000)), "9999999999");
}

TEST(Base64Test, BothAlphabetsWithOrWithoutPadding) {
  // These bytes split into the indexes 62, 63 and 60, so the text contains both characters in
  // which the two alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff", false), "+/8");
  EXPECT_EQ(Base64Encode("\xfb\xff", true), "+/8=");
  EXPECT_EQ(*Base64Decode("+/8"), "\xfb\xff");
  EXPECT_EQ(*Base64Decode("-_8="), "\xfb\xff");
  EXPECT_EQ(*Base64Decode(""), "");
  EXPECT_FALSE(Base64Decode("a").has_value());
  // Four characters pass the length check, so it is the '$' that is refused here, whereas "a"
  // fails on length alone.
  EXPECT_FALSE(Base64Decode("ab$d").has_value());
}

}  // namespace
}  // namespace ostrel::rpc
