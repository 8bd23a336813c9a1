/*
 * Converts a turn's result and its steps to JSON text and back. A result is copied, stripped of
 * two fields and written as protobuf JSON; when the first writer reports text that is not UTF-8,
 * the protobuf library's converter takes over and its needless escapes are undone afterwards.
 * Steps are written key by key, with each source embedded as its own protobuf JSON object, and
 * read back in one forward pass that stops at the first error. Apart from one shared resolver,
 * nothing is kept between calls.
 */
#include "engine/turn_encoding.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <charconv>
#include <iterator>
#include <limits>
#include <optional>

#include "base/utf8.h"
#include "engine/json_message.h"
#include "json/json.h"
#include "json/writer.h"

namespace ostrel::engine {

namespace ev1 = ostrel::engine::v1;

namespace {

inline constexpr base::ErrorKind kStoredJson{"stored turn JSON"};

// One resolver for the process: the library's one-call helpers build a new one on every call,
// which costs more than the conversion itself.
google::protobuf::util::TypeResolver& Resolver() {
  // A static local is set up once even when several threads arrive together. It is never deleted,
  // so it stays usable while the process shuts down.
  static google::protobuf::util::TypeResolver* resolver =
      google::protobuf::util::NewTypeResolverForDescriptorPool(
          "type.googleapis.com", google::protobuf::DescriptorPool::generated_pool());
  return *resolver;
}

std::string TypeUrl(const google::protobuf::Message& m) {
  // The prefix has to match the one the resolver was built with, or the type is not found.
  return "type.googleapis.com/" + m.GetDescriptor()->full_name();
}

// Reads exactly four hex digits starting at `at`, in either case: "00e9" gives 0xE9. Too few
// characters or any other character gives nullopt.
std::optional<uint32_t> Hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return std::nullopt;
  }
  return v;
}

// The protobuf library writes some characters as \uXXXX escapes (< > DEL U+2028 U+2029) that
// the canonical form keeps as they are; only quotes, backslashes and control characters stay
// escaped.
std::string Canonical(std::string_view in) {
  if (in.find("\\u") == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    if (in[i + 1] != 'u') {  // \" \\ \n and the like stay
      out += in[i];
      out += in[++i];
      continue;
    }
    auto cp = Hex4(in, i + 2);
    // Only the backslash is copied here; the next rounds copy the "u" and the digits as plain
    // characters, so the escape survives whole. Decoding a quote instead would end the JSON string
    // early.
    if (!cp || *cp < 0x20 || *cp == '"' || *cp == '\\') {
      out += in[i];
      continue;
    }
    size_t used = 6;
    uint32_t code = *cp;
    if (code >= 0xD800 && code < 0xDC00 && i + 12 <= in.size() && in[i + 6] == '\\' &&
        in[i + 7] == 'u') {
      auto low = Hex4(in, i + 8);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        used = 12;
      }
    }
    if (code >= 0xD800 && code < 0xE000) {  // a lone surrogate stays escaped
      out += in[i];
      continue;
    }
    base::AppendRune(out, static_cast<char32_t>(code));
    // The loop's own ++i steps over the last character of the escape.
    i += used - 1;
  }
  return out;
}

// The canonical JSON of a message. Text that is not UTF-8 goes through the converter, which
// has always stored it in a form of its own.
base::Result<std::string> ProtoJson(const google::protobuf::Message& m) {
  auto written = WriteMessageJson(m);
  // Any other error is returned as it is; only invalid text gets the second attempt.
  if (written || !written.error().Is(kNotUtf8Text)) return written;
  std::string out;
  auto st = google::protobuf::util::BinaryToJsonString(&Resolver(), TypeUrl(m),
                                                       m.SerializeAsString(), &out);
  if (!st.ok()) return base::Fail(kStoredJson, std::string(st.message()));
  return Canonical(out);
}

base::Status ReadProtoJson(std::string_view text, google::protobuf::Message* m) {
  // Leaves *m untouched, which equals an empty result because the caller passes a fresh message.
  if (text == "{}") return {};  // an unanswered turn
  return ReadMessageJson(text, m);
}

}  // namespace

base::Result<std::string> StoredFinished(const ev1::Finished& finished) {
  // Works on a copy, so the caller's message keeps its answer and failed flag.
  ev1::Finished stored = finished;
  stored.clear_answer();
  stored.clear_failed();
  return ProtoJson(stored);
}

base::Result<ev1::Finished> ReadStoredFinished(std::string_view text) {
  ev1::Finished finished;
  if (auto s = ReadProtoJson(text, &finished); !s) return base::Fail(s.error());
  return finished;
}

base::Result<std::string> EncodeSteps(const std::vector<ev1::Step>& steps) {
  json::Writer w(json::Escape::kHtml);
  w.BeginArray();
  for (const auto& step : steps) {
    w.BeginObject();
    // Number and stage are written even when zero or empty; the keys after them appear only when
    // set, and DecodeSteps reads a missing one as its default.
    w.Key("number");
    w.Uint(step.number());
    w.Key("stage");
    w.String(step.stage());
    if (!step.detail().empty()) {
      w.Key("detail");
      w.String(step.detail());
    }
    if (!step.result().empty()) {
      w.Key("result");
      w.String(step.result());
    }
    if (step.failed()) {
      w.Key("failed");
      w.Bool(true);
    }
    if (!step.failure_code().empty()) {
      w.Key("failure_code");
      w.String(step.failure_code());
    }
    if (step.sources_size() > 0) {
      w.Key("sources");
      w.BeginArray();
      for (const auto& source : step.sources()) {
        auto text = ProtoJson(source);
        if (!text) return base::Fail(text.error());
        w.Raw(*text);
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  return std::move(w).Finish();
}

namespace {

base::Status Expect(bool ok, std::string_view what) {
  if (ok) return {};
  return base::Fail(kStoredJson, "steps: " + std::string(what));
}

}  // namespace

base::Status DecodeSteps(std::string_view text,
                         google::protobuf::RepeatedPtrField<ev1::Step>* steps) {
  using Kind = json::Reader::Kind;
  json::Reader r(text);
  if (r.Peek() != Kind::kArray) {
    // Both outcomes are failures; the check only picks the message. "{}" is valid JSON and so
    // reports "not an array".
    if (auto s = json::Validate(text); !s) return base::Fail(kStoredJson, "steps: not JSON");
    return Expect(false, "not an array");
  }
  if (auto s = r.BeginArray(); !s) return s;
  std::string key;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    if (r.Peek() != Kind::kObject) return Expect(false, "a step is not an object");
    if (auto s = r.BeginObject(); !s) return s;
    // The step joins the output before its members are read, so a later failure leaves it there
    // half read.
    ev1::Step& step = *steps->Add();
    step.set_done(true);
    for (;;) {
      auto member = r.NextMember(&key);
      if (!member) return base::Fail(member.error());
      if (!*member) break;
      base::Status read;
      if (key == "number") {
        // -1 marks every unusable value: something other than a number, a literal that from_chars
        // does not consume to its end, such as 1.5 or 1e3, or one too large for int64_t. The wider
        // type lets the range check refuse 4294967296 instead of wrapping it to 0.
        int64_t n = -1;
        if (r.Peek() == Kind::kNumber) {
          auto literal = r.ReadNumber();
          if (!literal) return base::Fail(literal.error());
          auto [end, ec] = std::from_chars(literal->data(), literal->data() + literal->size(), n);
          if (ec != std::errc() || end != literal->data() + literal->size()) n = -1;
        }
        read = Expect(n >= 0 && n <= std::numeric_limits<uint32_t>::max(),
                      "number is not an unsigned integer");
        if (read) step.set_number(static_cast<uint32_t>(n));
      } else if (key == "stage" || key == "detail" || key == "result" || key == "failure_code") {
        read = Expect(r.Peek() == Kind::kString, key + " is not a string");
        if (!read) return read;
        std::string* out = key == "stage"    ? step.mutable_stage()
                           : key == "detail" ? step.mutable_detail()
                           : key == "result" ? step.mutable_result()
                                             : step.mutable_failure_code();
        // With a repeated key the last text wins. Repeated "sources" keys add up instead, since
        // add_sources appends.
        out->clear();
        read = r.ReadString(out);
      } else if (key == "failed") {
        read = Expect(r.Peek() == Kind::kBool, "failed is not a boolean");
        if (read) {
          auto b = r.ReadBool();
          if (!b) return base::Fail(b.error());
          step.set_failed(*b);
        }
      } else if (key == "sources") {
        // Null stands for no sources here, while a null stage or detail is refused.
        if (r.Peek() == Kind::kNull) {
          read = r.ReadNull();
        } else {
          read = Expect(r.Peek() == Kind::kArray, "sources is not an array");
          if (read) read = r.BeginArray();
          // Ends at the end of the array or on the first source that fails; that failure is
          // returned by the check after the branches.
          while (read) {
            auto item = r.NextElement();
            if (!item) return base::Fail(item.error());
            if (!*item) break;
            read = ReadMessageJson(r, step.add_sources());
          }
        }
      } else {
        // The unknown value must still be consumed, so that the reader stands at the next member.
        read = r.Skip();
      }
      if (!read) return read;
    }
  }
  // Refuses anything that follows the closing bracket, such as a second array.
  return r.ExpectEnd();
}

base::Result<std::vector<ev1::Step>> DecodeSteps(std::string_view text) {
  google::protobuf::RepeatedPtrField<ev1::Step> read;
  // On failure the partly filled list is dropped and only the error goes out.
  if (auto s = DecodeSteps(text, &read); !s) return base::Fail(s.error());
  return std::vector<ev1::Step>(std::make_move_iterator(read.begin()),
                                std::make_move_iterator(read.end()));
}

}  // namespace ostrel::engine
