// The chat service's test fixture: the real state store, the account hub and the cloud
// adapters against the fake cloud with its scripted model, its model catalog and the cloud side
// of connector calls.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cloud/cloud_fixture_test.h"
#include "engine/chat/chat_service.h"
#include "engine/conversations.h"
#include "engine/scripted_cloud_test.h"
#include "fakecloud/model_catalog.h"
#include "fakecloud/scripted_model.h"
#include "ostrel/v1/model_catalog_service.connect.h"
#include "ostrel/v2/connector_service.connect.h"

namespace ostrel::engine::chat::testing {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
using namespace std::chrono_literals;
using engine::testing::kOrgA;
using engine::testing::Org;
using ::ostrel::cloud::testing::MemoryStore;

// The app's end of a SendMessage stream; `broken_after` sends succeed, later ones fail.
class AppStream : public rpc::MessageSink {
 public:
  base::Status Send(const google::protobuf::Message& m) override {
    std::lock_guard lock(mu_);
    if (sent_ >= broken_after)
      return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "gone"));
    ++sent_;
    events_.emplace_back().CopyFrom(m);
    cv_.notify_all();
    return {};
  }
  std::vector<v1::SendMessageResponse> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The first event of that kind, waiting for it.
  v1::SendMessageResponse WaitFor(v1::SendMessageResponse::EventCase kind) {
    std::unique_lock lock(mu_);
    v1::SendMessageResponse found;
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_) {
        if (e.event_case() == kind) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t broken_after = SIZE_MAX;

 private:
  std::mutex mu_;  // guards sent_ and events_
  std::condition_variable cv_;
  size_t sent_ = 0;
  std::vector<v1::SendMessageResponse> events_;
};

// The cloud side of connector calls: each call is answered by the next scripted answer (the
// last one repeats); with none scripted, the content names the tool.
class ConnectorCalls : public v2::ConnectorServiceHandler {
 public:
  void Script(std::vector<base::Result<v2::CallConnectorToolResponse>> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  std::vector<v2::CallConnectorToolRequest> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  base::Result<v2::CallConnectorToolResponse> CallConnectorTool(
      const base::Context&, const v2::CallConnectorToolRequest& req) override {
    std::lock_guard lock(mu_);
    calls_.push_back(req);
    if (answers_.empty()) {
      v2::CallConnectorToolResponse r;
      r.set_content("{\"done\":\"" + req.tool() + "\"}");
      return r;
    }
    size_t at = std::min(calls_.size(), answers_.size()) - 1;
    return answers_[at];
  }

 private:
  std::mutex mu_;  // guards answers_ and calls_
  std::vector<base::Result<v2::CallConnectorToolResponse>> answers_;
  std::vector<v2::CallConnectorToolRequest> calls_;
};

inline std::string Kinds(const std::vector<v1::SendMessageResponse>& events) {
  std::string out;
  for (const auto& e : events) {
    switch (e.event_case()) {
      case v1::SendMessageResponse::kStarted:
        out += "S";
        break;
      case v1::SendMessageResponse::kStep:
        out += "p";
        break;
      case v1::SendMessageResponse::kText:
        out += "t";
        break;
      case v1::SendMessageResponse::kTitle:
        out += "T";
        break;
      case v1::SendMessageResponse::kFinished:
        out += "F";
        break;
      case v1::SendMessageResponse::kSuggestions:
        out += "G";
        break;
      case v1::SendMessageResponse::kPlan:
        out += "P";
        break;
      default:
        out += "?";
    }
  }
  return out;
}

inline v1::SendMessageRequest Question(std::string text, std::string conversation = "") {
  v1::SendMessageRequest r;
  r.set_text(std::move(text));
  r.set_conversation_id(std::move(conversation));
  return r;
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    v2::Register(cloud_.rpc(), model_);
    ostrel::v1::Register(cloud_.rpc(), catalog_);
    v2::Register(cloud_.rpc(), connector_calls_);
    ASSERT_TRUE(cloud_.Start());
    dir_ = fs::temp_directory_path() /
           ("chat-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = OpenStore((dir_ / "state.sqlite").string());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    tokens_ = std::make_shared<MemoryStore>("refresh-0");
    auto client = cloud::New({.api = cloud_.url(),
                              .issuer = cloud_.issuer(),
                              .client_id = "ostrel-desktop",
                              .store = tokens_});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_.emplace(*client);
    auto hub = account::AccountService::New(ctx_, store_, *client, "https://console.test", clock_);
    ASSERT_TRUE(hub.has_value()) << hub.error().Message();
    hub_ = *hub;
    cloud::Organization org = [hub = hub_](const base::Context& c) {
      return hub->CurrentOrganization(c);
    };
    chat_ = std::make_unique<ChatService>(ChatOptions{
        .store = store_,
        .accounts = hub_,
        .model = NewModelFactory(*client, org),
        .index = [this](const base::Context&) -> base::Result<std::shared_ptr<Index>> {
          if (!index_) return base::Fail(base::Error(kErrNoLocalIndex));
          return index_;
        },
        .sync = sync_,
        .documents = documents_,
        .answered =
            [this](const std::string& turn_id) {
              if (answered_) answered_(turn_id);
            },
    });
    auto owner = hub_->CurrentOwner(ctx_);
    ASSERT_TRUE(owner.has_value()) << owner.error().Message();
    owner_ = *owner;
  }
  void TearDown() override {
    model_.Release();
    chat_.reset();
    if (index_) (void)index_->Close();
    (void)store_->Close();
    fs::remove_all(dir_);
    // Scripts of derived fixtures (a record feed) are destroyed before this cloud.
    cloud_.Stop();
  }

  // The organization signed in now (empty signed out) and the user, as a turn keys its reads.
  KeptKey SignedIn() {
    auto organization = hub_->SignedInOrganization(ctx_);
    auto owner = hub_->CurrentOwner(ctx_);
    return {organization ? *organization : std::string(), owner ? owner->user : std::string()};
  }
  base::Status Send(const v1::SendMessageRequest& req, AppStream& app) {
    rpc::ServerStream<v1::SendMessageResponse> stream(app);
    return chat_->SendMessage(ctx_, req, stream);
  }
  std::future<base::Status> SendAsync(v1::SendMessageRequest req, AppStream& app) {
    return std::async(std::launch::async,
                      [this, req = std::move(req), &app] { return Send(req, app); });
  }
  void WaitUntilModelWaits(int n) {
    for (int i = 0; i < 4000 && model_.waiting() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(model_.waiting(), n);
  }
  size_t Conversations() {
    auto listed = chat_->ListConversations(ctx_, {});
    return listed ? listed->conversations_size() : 0;
  }
  // A finished turn of a new conversation that waits on a pending call.
  std::pair<std::string, std::string> PendingTurn(const std::string& connector_id) {
    auto conv = CreateConversation(ctx_, *store_, owner_, "Pending");
    auto turn = AddTurn(ctx_, *store_, owner_, *conv, {.question = "Remove the source"});
    v1::Finished f;
    f.set_answer("Shall I remove it?");
    f.mutable_pending()->set_connector_id(connector_id);
    f.mutable_pending()->set_tool("remove_source");
    f.mutable_pending()->set_title("Remove the source");
    EXPECT_TRUE(FinishTurn(ctx_, *store_, owner_, *turn, f, {}));
    return {*conv, *turn};
  }

  base::Context ctx_ = base::Context::Background();
  fakecloud::FakeCloud cloud_;
  engine::testing::ScriptedCloud scripted_;
  fakecloud::ScriptedModel model_;
  fakecloud::ModelCatalogService catalog_;
  // Set by a test's constructor; the chat service has no sync service without it.
  std::shared_ptr<SyncService> sync_;
  // Likewise for document writing.
  std::shared_ptr<DocumentWriter> documents_;
  // Runs once a turn's agent has returned, before the turn is stored; set before the turn.
  std::function<void(const std::string&)> answered_;
  // The organization's index; none until a test opens one.
  std::shared_ptr<Index> index_;
  ConnectorCalls connector_calls_;
  fs::path dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<MemoryStore> tokens_;
  std::optional<cloud::Client> client_;
  // The clock of the reads the account hub keeps: still unless a test moves it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::shared_ptr<account::AccountService> hub_;
  std::unique_ptr<ChatService> chat_;
  Owner owner_;
};

}  // namespace ostrel::engine::chat::testing
