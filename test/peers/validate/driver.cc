// Runs every case of a table through our validator and prints, one JSON line per case, the
// violations (the buf.validate.Violations in its JSON form) and the refusal's text.
//
//   validate_peer_driver cases.json
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "validate/validator.h"
#include "validatetest/cases.pb.h"

namespace {

namespace pb = google::protobuf;

// Returns 2 when the table can't be opened or parsed. A type or input that fails is reported in
// that case's own "error" and the loop goes on, so the result is 0 even if cases were refused.
int Run(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return 2;
  }
  nlohmann::json cases;
  try {
    cases = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "cases: " << e.what() << "\n";
    return 2;
  }
  // Linking the generated types registers them in the generated pool.
  const pb::FileDescriptor* file = ostrel::validatetest::Uuids::descriptor()->file();
  ostrel::validate::Validator validator;
  for (const nlohmann::json& c : cases) {
    nlohmann::json out;
    out["name"] = c.at("name");
    // The table gives type names without their package, and the pool looks them up by full name.
    std::string type = std::string(file->package()) + "." + c.at("type").get<std::string>();
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (d == nullptr) {
      out["error"] = "unknown type " + type;
      std::cout << out.dump() << "\n";
      continue;
    }
    // New() hands ownership of an empty message to the caller, hence the unique_ptr.
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // The input is turned back into text because protobuf reads JSON with its own parser, by the
    // fields of the message type.
    auto parsed = pb::util::JsonStringToMessage(c.at("input").dump(), m.get());
    if (!parsed.ok()) {
      out["error"] = "input: " + parsed.ToString();
      std::cout << out.dump() << "\n";
      continue;
    }
    auto violations = validator.Check(*m);
    if (!violations) {
      out["error"] = violations.error().Message();
    } else {
      std::string json;
      pb::util::JsonPrintOptions options;
      (void)pb::util::MessageToJsonString(*violations, &json, options);
      // Protobuf leaves an empty repeated field out of its JSON, so a message without violations
      // prints as {}. The default turns that into [], and "violations" is then always an array
      // here.
      out["violations"] = nlohmann::json::parse(json).value("violations", nlohmann::json::array());
      if (violations->violations_size() > 0)
        out["text"] = ostrel::validate::ViolationsText(*violations);
      // Validate runs separately from Check, so the output shows its verdict beside the list of
      // violations.
      auto status = validator.Validate(*m);
      out["valid"] = status.has_value();
    }
    std::cout << out.dump() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: validate_peer_driver cases.json\n";
    return 2;
  }
  return Run(argv[1]);
}
