// Runs each request of a table through our validator and prints, one JSON line per case, the
// violations as "field.path rule_id" texts, or the error that stopped it.
//
//   v2_rules_driver cases.json   (cases: [{"type": "ostrel.v2.X", "input": {...}}, ...])
// It knows the ostrel.v2 requests and the engine's Studio requests.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ostrel/engine/v1/studio_service.pb.h"
#include "ostrel/v2/cloud_search_service.pb.h"
#include "ostrel/v2/connector_service.pb.h"
#include "ostrel/v2/ingest_service.pb.h"
#include "ostrel/v2/record_service.pb.h"
#include "ostrel/v2/schedule_run_service.pb.h"
#include "ostrel/v2/web_service.pb.h"
#include "validate/validator.h"

namespace {

namespace pb = google::protobuf;

int Run(const char* path) {
  std::ifstream in(path);
  nlohmann::json cases;
  try {
    cases = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "cases: " << e.what() << "\n";
    return 2;
  }
  // Naming one type of each file links its descriptors into the generated pool.
  (void)ostrel::engine::v1::SegmentAtPointRequest::descriptor();
  (void)ostrel::v2::SearchCloudRequest::descriptor();
  (void)ostrel::v2::CallConnectorToolRequest::descriptor();
  (void)ostrel::v2::PutObjectRequest::descriptor();
  (void)ostrel::v2::PutRecordsRequest::descriptor();
  (void)ostrel::v2::StartRunRequest::descriptor();
  (void)ostrel::v2::SearchRequest::descriptor();
  ostrel::validate::Validator validator;
  for (const nlohmann::json& c : cases) {
    nlohmann::json out;
    std::string type = c.at("type").get<std::string>();
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    if (d == nullptr) {
      out["error"] = "unknown type " + type;
      std::cout << out.dump() << "\n";
      continue;
    }
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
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
      out["violations"] = nlohmann::json::array();
      for (const auto& v : violations->violations()) {
        out["violations"].push_back(ostrel::validate::PathText(v.field()) + " " + v.rule_id());
      }
    }
    std::cout << out.dump() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: v2_rules_driver cases.json\n";
    return 2;
  }
  return Run(argv[1]);
}
