// The web tools inside a turn: offered to the model, run by the agent, and their refusal read
// back by the model.
#include "engine/chat/web_tools.h"

#include <gtest/gtest.h>

#include "engine/chat/chat_fixture_test.h"

namespace ostrel::engine::chat {
namespace {

using testing::AppStream;
using testing::ChatTest;
using testing::Question;

TEST_F(ChatTest, ATurnOffersTheWebToolsAndTheModelReadsTheirRefusal) {
  // An address the user wrote, on loopback: the dial guard refuses it before any connection.
  model_.SetScript({.expressions = {},
                    .calls = {{"web_fetch", R"({"url":"https://127.0.0.1/admin"})"}},
                    .answer = "That page cannot be read."});
  AppStream app;
  ASSERT_TRUE(Send(Question("What does https://127.0.0.1/admin say?"), app));
  auto finished = app.WaitFor(v1::SendMessageResponse::kFinished).finished();
  EXPECT_FALSE(finished.failed());
  EXPECT_EQ(finished.answer(), "That page cannot be read.");

  bool offered = false, refused = false;
  for (const auto& r : cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete")) {
    v2::CompleteRequest req;
    if (r.body.size() < 5 || !req.ParseFromString(r.body.substr(5))) continue;
    std::vector<std::string> names;
    for (const auto& t : req.tools()) names.push_back(t.name());
    auto search = std::find(names.begin(), names.end(), "web_search");
    auto fetch = std::find(names.begin(), names.end(), "web_fetch");
    if (search != names.end()) {
      offered = true;
      EXPECT_EQ(fetch, search + 1);
    }
    for (const auto& m : req.messages()) {
      if (m.role() == v2::ROLE_TOOL &&
          m.content().find("This address is not a public web page. Do not retry this address.") !=
              std::string::npos) {
        refused = true;
      }
    }
  }
  EXPECT_TRUE(offered);
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace ostrel::engine::chat
