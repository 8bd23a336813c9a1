// The engine binary's answers on its socket: a client that accepts gzip still gets an answer of
// ordinary size as it is, since the socket copies it faster than deflate makes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_process_test.h"
#include "engine/signed_in_cloud_test.h"
#include "fakecloud/scripted_model.h"
#include "index/test_util_test.h"
#include "ostrel/v2/inference_service.connect.h"
#include "rpc/server.h"

namespace ostrel::engine {
namespace {

using namespace std::chrono_literals;
using index::testing::TempDir;
using testing::EngineProcess;
using testing::Exchange;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StreamCall;

TEST(AnswerCompression, AnAnswerOfOrdinarySizeIsSentUncompressedThoughGzipIsAccepted) {
  testing::SignedInCloud signed_in;
  fakecloud::ScriptedModel model({.expressions = {}, .answer = "Il totale è 100 euro."});
  v2::Register(signed_in.cloud.rpc(), model);
  ASSERT_TRUE(signed_in.Start());
  fakecloud::FakeCloud& cloud = signed_in.cloud;

  TempDir dir;
  EngineProcess engine(testing::EngineUnder(dir.path(), cloud.issuer(), cloud.url()));
  std::string socket = dir / "engine.sock";
  ASSERT_TRUE(engine.WaitForLog("engine serving", 20s)) << engine.Log();

  // Enough conversations for a list far above the size the rpc layer compresses by default.
  for (int i = 0; i < 20; ++i) {
    std::string reply = Exchange(
        socket, StreamCall("/ostrel.engine.v1.ChatService/SendMessage",
                           "{\"text\":\"Quanto vale la fattura " + std::to_string(i) + "?\"}"));
    ASSERT_THAT(reply, HasSubstr("\"finished\"")) << reply;
  }
  std::string reply =
      Exchange(socket,
               "POST /ostrel.engine.v1.ChatService/ListConversations HTTP/1.1\r\nHost: engine\r\n"
               "Content-Type: application/json\r\nAccept-Encoding: gzip\r\nContent-Length: 2\r\n"
               "Connection: close\r\n\r\n{}");
  ASSERT_THAT(reply, HasSubstr("HTTP/1.1 200")) << reply;
  EXPECT_THAT(reply, Not(HasSubstr("Content-Encoding: gzip")));
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string json = reply.substr(body + 4);
  EXPECT_GT(json.size(), rpc::ServerOptions().compress_min_bytes);
  EXPECT_THAT(json, HasSubstr("\"conversations\":["));
  size_t listed = 0;
  for (size_t at = json.find("\"updatedAtMs\""); at != std::string::npos;
       at = json.find("\"updatedAtMs\"", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 20u);

  engine.CloseStdin();
  ASSERT_EQ(engine.Wait(20s), 0) << engine.Log();
  EXPECT_TRUE(signed_in.Forget());
}

}  // namespace
}  // namespace ostrel::engine
