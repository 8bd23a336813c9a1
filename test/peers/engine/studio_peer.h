// The Studio peer of the engine tests: the engine binary started as the app starts it, signed
// in at a real issuer (npm oidc-provider), against the connect-node stand-in cloud, which records
// every request with its headers and answers as a test queues; the app played by a
// connect-node client (studio_client.mjs) and buf curl over the engine's socket.
//
//   StudioPeer peer;
//   peer.SignIn();
//   peer.Queue("DatasetService/GetDataset", {{{"error", {{"code", "NotFound"}, ...}}}});
//   json r = peer.Call("GetDataset", {{"id", id}});   // {"ok": ...} or {"code", "message"}
//   auto seen = peer.Cloud(1);                       // the cloud's record of the request
#pragma once

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine_process_test.h"
#include "standin.h"

namespace ostrel::engine::testing {

// The stand-in's one organization, which the engine takes after the sign-in.
inline constexpr char kStudioOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";

inline std::string Uuid(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", i);
  return text;
}

// The cloud services the Studio calls go to; the engine's other calls are passed over.
inline bool StudioCall(const std::string& procedure) {
  for (const char* s : {"DatasetService", "TrainingService", "BillingService", "SharingService"}) {
    if (procedure.starts_with(std::string("/ostrel.v1.") + s + "/")) return true;
  }
  return false;
}

class StudioPeer {
 public:
  StudioPeer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("studio-peer-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "temp");
    std::ofstream(dir_ / "config.yaml")
        << "cloud:\n  issuer: " << issuer_.base_url() << "\n  api: " << cloud_.base_url() << "\n";
    socket_ = (dir_ / "engine.sock").string();
    engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{
        "-socket", socket_, "-data", (dir_ / "data").string(), "-temp", (dir_ / "temp").string(),
        "-config", (dir_ / "config.yaml").string()});
    EXPECT_TRUE(engine_->WaitForLog("engine serving", 30s)) << engine_->Log();
  }
  ~StudioPeer() {
    engine_->CloseStdin();
    EXPECT_EQ(engine_->Wait(30s), 0) << engine_->Log();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  nlohmann::json App(const std::vector<std::string>& args) {
    std::string cmd =
        "cd " + Quote(PEER_DIR) + " && " + NODE + " studio_client.mjs " + Quote(socket_);
    for (const auto& a : args) cmd += " " + Quote(a);
    Ran ran = Shell(cmd);
    EXPECT_EQ(ran.status, 0) << cmd << "\n" << ran.output;
    nlohmann::json j = nlohmann::json::parse(ran.output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << ran.output << engine_->Log();
    return j;
  }
  void SignIn() {
    ASSERT_EQ(App({"signin", issuer_.base_url()}).value("email", ""), "ada@example.com")
        << engine_->Log();
  }
  // `method` as the schema names it; the client's methods begin in lower case.
  nlohmann::json Call(std::string method, const nlohmann::json& request) {
    method[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[0])));
    return App({"call", method, request.dump()});
  }
  // A unary StudioService call through buf curl over the socket.
  Ran BufCurl(const std::string& procedure, const std::string& body) {
    return Shell(std::string(BUF) + " curl --protocol connect --unix-socket " + Quote(socket_) +
                 " --schema " + Quote(SCHEMA) + " -d " + Quote(body) +
                 " http://engine/ostrel.engine.v1.StudioService/" + procedure + " 2>&1");
  }
  // The answers of the next requests of `procedure` ("DatasetService/ListDatasets"), in order.
  void Queue(const std::string& procedure, const std::vector<nlohmann::json>& answers) {
    nlohmann::json body = {{"procedure", procedure}, {"answers", answers}};
    std::ofstream(dir_ / "answers.json") << body.dump();
    Ran ran =
        Shell("curl -sS -f -X POST --data-binary @" + Quote((dir_ / "answers.json").string()) +
              " " + cloud_.base_url() + "/test/answers 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.output;
  }
  // The next `n` Studio requests that the cloud answered; each names the organization in its
  // header and in `organization_id`.
  std::vector<nlohmann::json> Cloud(size_t n) {
    std::vector<nlohmann::json> seen;
    while (seen.size() < n) {
      nlohmann::json r = cloud_.NextRequest();
      if (!StudioCall(r.value("procedure", ""))) continue;
      EXPECT_EQ(r["headers"].value("ostrel-organization", ""), kStudioOrg) << r.dump();
      // The catalog is the one request that names no organization.
      if (r["procedure"] != "/ostrel.v1.BillingService/GetBillingCatalog") {
        EXPECT_EQ(r["request"].value("organizationId", ""), kStudioOrg) << r.dump();
      }
      seen.push_back(r);
    }
    return seen;
  }
  // Passes over what earlier calls left unread, up to a call of its own.
  void Sync() {
    const std::string marker = Uuid(0x900000 + count_++);
    EXPECT_TRUE(Call("GetTrainingRun", {{"modelId", marker}, {"id", marker}}).contains("ok"));
    while (true) {
      nlohmann::json r = cloud_.NextRequest();
      if (r["request"].is_object() && r["request"].value("runId", "") == marker) return;
    }
  }
  // The call before made no Studio cloud call: the next one the cloud sees is this marker's.
  void ExpectNoCloudCall() {
    EXPECT_TRUE(Call("ListDatasets", nlohmann::json::object()).contains("ok"));
    EXPECT_EQ(Cloud(1)[0]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
  }
  std::string Log() { return engine_->Log(); }

 private:
  static inline int count_ = 0;
  peers::StandIn issuer_{"oidc_issuer.mjs"};
  peers::StandIn cloud_;
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<EngineProcess> engine_;
};

}  // namespace ostrel::engine::testing
