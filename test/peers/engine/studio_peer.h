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

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_peer.h"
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
    peer_.Configure(issuer_.base_url(), cloud_.base_url());
    peer_.Start();
  }
  ~StudioPeer() { peer_.Stop(); }

  nlohmann::json App(const std::vector<std::string>& args) { return peer_.App(args); }
  void SignIn() {
    ASSERT_EQ(App({"signin", issuer_.base_url()}).value("email", ""), "ada@example.com")
        << peer_.Log();
  }
  // `method` as the schema names it; the client's methods begin in lower case.
  nlohmann::json Call(std::string method, const nlohmann::json& request) {
    method[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[0])));
    return peer_.Call(method, request);
  }
  // A unary StudioService call through buf curl over the socket.
  Ran BufCurl(const std::string& procedure, const std::string& body) {
    return peer_.BufCurl(procedure, body);
  }
  // The answers of the next requests of `procedure` ("DatasetService/ListDatasets"), in order.
  void Queue(const std::string& procedure, const std::vector<nlohmann::json>& answers) {
    nlohmann::json body = {{"procedure", procedure}, {"answers", answers}};
    std::ofstream(peer_.dir() / "answers.json") << body.dump();
    Ran ran = Shell("curl -sS -f -X POST --data-binary @" +
                    Quote((peer_.dir() / "answers.json").string()) + " " + cloud_.base_url() +
                    "/test/answers 2>&1");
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
  std::string Log() { return peer_.Log(); }

 private:
  static inline int count_ = 0;
  peers::StandIn issuer_{"oidc_issuer.mjs"};
  peers::StandIn cloud_;
  EnginePeer peer_{{.name = "studio-peer",
                    .peer_dir = PEER_DIR,
                    .client = "studio_client.mjs",
                    .service = "ostrel.engine.v1.StudioService/",
                    .limit = std::chrono::seconds(30)}};
};

}  // namespace ostrel::engine::testing
