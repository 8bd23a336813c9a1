// The sync's change watcher against the Connect peer's WatchChanges: hints for announced
// cursors only, a reopened stream after a clean end, a refusal or a cut connection, a back-off
// that grows only while no cursor arrives, and an end with its context that reaches the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client.h"
#include "engine/syncing/change_watch.h"
#include "standin.h"

namespace ostrel::engine::syncing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

class ChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cloud::New(
        cloud::Options{.api = standin_.base_url(), .credentials = std::make_shared<FixedToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }

  // Watches `mode` until `attempts` waits were asked for; the attempt numbers of those waits.
  std::vector<int> Watch(const std::string& mode, size_t attempts) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::vector<int> asked;
    WatchChanges(ctx, client_->Records(), mode, hints_, [&, cancel = cancel](int attempt) {
      asked.push_back(attempt);
      if (asked.size() == attempts) cancel();
      return 10ms;
    });
    return asked;
  }
  nlohmann::json Ended() { return standin_.NextRequest(); }

  peers::StandIn standin_{"streams_standin.mjs"};
  std::optional<cloud::Client> client_;
  base::Signal hints_;
};

TEST_F(ChangeWatchTest, CursorsHintAndKeepTheWaitShort) {
  // Each stream announces c0 and c2 between pings, then ends; each is reopened after 1 step.
  EXPECT_THAT(Watch("ok", 3), ElementsAre(0, 0, 0));
  EXPECT_TRUE(hints_.TryTake());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ended()["mode"], "ok");
}

TEST_F(ChangeWatchTest, PingsAndEmptyCursorsNeitherHintNorResetTheBackOff) {
  for (const char* mode : {"ping:UNAVAILABLE", "empty:INTERNAL"}) {
    EXPECT_THAT(Watch(mode, 4), ElementsAre(0, 1, 2, 3)) << mode;
    EXPECT_FALSE(hints_.TryTake()) << mode;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Ended()["mode"], mode);
  }
}

TEST_F(ChangeWatchTest, ACutOrRefusedStreamIsReopenedAfterItsCursor) {
  for (const char* mode : {"cut", "error:UNAVAILABLE"}) {
    EXPECT_THAT(Watch(mode, 2), ElementsAre(0, 0)) << mode;
    EXPECT_TRUE(hints_.TryTake()) << mode;
    EXPECT_EQ(Ended()["mode"], mode);
    EXPECT_EQ(Ended()["mode"], mode);
  }
}

TEST_F(ChangeWatchTest, TheEndOfItsContextClosesTheOpenStream) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watcher([&, c = ctx] {
    WatchChanges(c, client_->Records(), "slow", hints_, [](int) { return 10ms; });
  });
  // The stream's first event arrives, then the server holds it open.
  for (int i = 0; i < 1000 && !hints_.TryTake(); ++i) std::this_thread::sleep_for(10ms);
  cancel();
  watcher.join();
  auto ended = Ended();
  EXPECT_EQ(ended["mode"], "slow");
  EXPECT_EQ(ended["aborted"], true);
}

}  // namespace
}  // namespace ostrel::engine::syncing
