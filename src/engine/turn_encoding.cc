#include "engine/turn_encoding.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "json/writer.h"

namespace ostrel::engine {

namespace ev1 = ostrel::engine::v1;

namespace {

inline constexpr base::ErrorKind kStoredJson{"stored turn JSON"};

// One resolver for the process: the library's one-call helpers build a new one on every call,
// which costs more than the conversion itself.
google::protobuf::util::TypeResolver& Resolver() {
  static google::protobuf::util::TypeResolver* resolver =
      google::protobuf::util::NewTypeResolverForDescriptorPool(
          "type.googleapis.com", google::protobuf::DescriptorPool::generated_pool());
  return *resolver;
}

std::string TypeUrl(const google::protobuf::Message& m) {
  return "type.googleapis.com/" + m.GetDescriptor()->full_name();
}

// The canonical JSON of a message. The protobuf library escapes < and > inside strings; the
// canonical form keeps them, so the text is written again without HTML escaping.
base::Result<std::string> ProtoJson(const google::protobuf::Message& m) {
  std::string out;
  auto st = google::protobuf::util::BinaryToJsonString(&Resolver(), TypeUrl(m),
                                                       m.SerializeAsString(), &out);
  if (!st.ok()) return base::Fail(kStoredJson, std::string(st.message()));
  if (out.find("\\u003") == std::string::npos) return out;
  auto value = json::Parse(out);
  if (!value) return base::Fail(value.error());
  json::Writer w(json::Escape::kNone);
  w.Write(*value);
  return std::move(w).Finish();
}

base::Status ReadProtoJson(std::string_view text, google::protobuf::Message* m) {
  if (text == "{}") return {};  // an unanswered turn, and most sources of nothing
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  std::string binary;
  auto st = google::protobuf::util::JsonToBinaryString(
      &Resolver(), TypeUrl(*m), google::protobuf::StringPiece(text.data(), text.size()),
      &binary, options);
  if (!st.ok()) return base::Fail(kStoredJson, std::string(st.message()));
  if (!m->ParseFromString(binary)) return base::Fail(kStoredJson, "unreadable message");
  return {};
}

}  // namespace

base::Result<std::string> StoredFinished(const ev1::Finished& finished) {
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

base::Result<std::vector<ev1::Step>> DecodeSteps(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Fail(kStoredJson, "steps: not JSON");
  if (auto s = Expect(doc.is_array(), "not an array"); !s) return base::Fail(s.error());
  std::vector<ev1::Step> steps;
  for (const auto& item : doc) {
    if (auto s = Expect(item.is_object(), "a step is not an object"); !s) {
      return base::Fail(s.error());
    }
    ev1::Step step;
    step.set_done(true);
    for (const auto& [key, value] : item.items()) {
      base::Status checked;
      if (key == "number") {
        checked = Expect(
            value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0),
            "number is not an unsigned integer");
        if (checked) step.set_number(value.get<uint32_t>());
      } else if (key == "stage" || key == "detail" || key == "result" || key == "failure_code") {
        checked = Expect(value.is_string(), key + " is not a string");
        if (!checked) return base::Fail(checked.error());
        const auto& s = value.get_ref<const std::string&>();
        if (key == "stage") step.set_stage(s);
        if (key == "detail") step.set_detail(s);
        if (key == "result") step.set_result(s);
        if (key == "failure_code") step.set_failure_code(s);
      } else if (key == "failed") {
        checked = Expect(value.is_boolean(), "failed is not a boolean");
        if (checked) step.set_failed(value.get<bool>());
      } else if (key == "sources") {
        checked = Expect(value.is_array() || value.is_null(), "sources is not an array");
        if (checked && value.is_array()) {
          for (const auto& source : value) {
            checked = ReadProtoJson(source.dump(), step.add_sources());
            if (!checked) break;
          }
        }
      }
      if (!checked) return base::Fail(checked.error());
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace ostrel::engine
