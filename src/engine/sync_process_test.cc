// Two engine binaries of one person, each with its own data folder, signed in against the
// scripted cloud that keeps records: what one is asked reaches the other on the cloud's hint,
// without local paths, and the sharing procedures answer through the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/keychain_token_store.h"
#include "engine/scripted_cloud_test.h"
#include "fakecloud/record_feed.h"
#include "fakecloud/scripted_model.h"
#include "index/test_util_test.h"
#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using index::testing::Sqlite;
using index::testing::TempDir;
using index::testing::WriteFile;
using testing::EngineProcess;
using testing::Exchange;
using testing::kOrgA;

std::string Post(const std::string& procedure, const std::string& body, bool stream) {
  std::string framed = body;
  if (stream) {
    uint32_t size = htonl(static_cast<uint32_t>(body.size()));
    framed = std::string(1, '\0') + std::string(reinterpret_cast<const char*>(&size), 4) + body;
  }
  return "POST " + procedure + " HTTP/1.1\r\nHost: engine\r\nContent-Type: application/" +
         (stream ? "connect+json" : "json") +
         "\r\nContent-Length: " + std::to_string(framed.size()) + "\r\nConnection: close\r\n\r\n" +
         framed;
}

// Polls cond every 20 ms until it holds or the limit passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

struct Engine {
  Engine(const fs::path& root, const std::string& name, const std::string& config)
      : dir(root / name),
        socket((root / (name + ".sock")).string()),
        process({"-socket", socket, "-data", (dir / "data").string(), "-temp",
                 (dir / "temp").string(), "-config", config}) {}
  std::string state() const { return (dir / "data" / "state.sqlite").string(); }
  fs::path dir;
  std::string socket;
  EngineProcess process;
};

TEST(SyncBinary, TwoEnginesOfOnePersonMeetThroughTheCloud) {
  fakecloud::FakeCloud cloud;
  testing::ScriptedCloud account;
  account.Mount(cloud);
  fakecloud::ScriptedModel model({.expressions = {}, .answer = "The note says 100 euro [S1]."});
  v2::Register(cloud.rpc(), model);
  fakecloud::RecordService records;
  v2::Register(cloud.rpc(), records);
  fakecloud::RecordFeed feed;
  feed.Install(records);
  feed.SetOwner("u-1");
  account.SetOrganizations(
      {testing::Org(kOrgA, "Studio Rossi", ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
  ostrel::v1::Membership ada, bob;
  ada.set_user_id("u-1");
  ada.set_name("Ada");
  bob.set_user_id("0b0b0000-0000-4000-8000-000000000002");
  bob.set_name("Bob");
  account.SetMembers({ada, bob});
  ASSERT_TRUE(cloud.Start());
  // A watch still being served reads the feed, which is destroyed before the cloud.
  struct StopFirst {
    fakecloud::FakeCloud& cloud;
    ~StopFirst() { cloud.Stop(); }
  } stop_first{cloud};
  KeychainTokenStore keychain(cloud.issuer());
  ASSERT_TRUE(keychain.Save("refresh-0"));

  TempDir temp;
  const fs::path root = temp.path();
  for (const char* name : {"a", "b"}) {
    fs::create_directories(root / name / "data");
    fs::create_directories(root / name / "temp");
  }
  const std::string config = (root / "config.yaml").string();
  std::ofstream(config) << "cloud:\n  issuer: " << cloud.issuer() << "\n  api: " << cloud.url()
                        << "\n";
  Engine a(root, "a", config), b(root, "b", config);
  ASSERT_TRUE(a.process.WaitForLog("engine serving", 20s)) << a.process.Log();
  ASSERT_TRUE(b.process.WaitForLog("engine serving", 20s)) << b.process.Log();
  // Both have synced once and follow the change stream.
  ASSERT_TRUE(feed.WaitFor(30s, [&] { return feed.OpenStreams() == 2; }));

  // A question on the first, about a file of the first computer.
  WriteFile(a.dir / "note.txt", "Nota: totale 100 euro.\n");
  const std::string local_path = (a.dir / "note.txt").string();
  std::string reply = Exchange(
      a.socket, Post("/ostrel.engine.v1.ChatService/SendMessage",
                     "{\"text\":\"How much?\",\"attachments\":[\"" + local_path + "\"]}", true));
  ASSERT_NE(reply.find("\"path\":\"" + local_path + "\""), std::string::npos) << reply;

  // The second has it soon after the hint (its own tick is a minute away).
  ASSERT_TRUE(Eventually([&] {
    return Sqlite(b.state(), "SELECT question, answer <> '' FROM turns;") == "How much?|1\n";
  })) << b.process.Log();
  EXPECT_EQ(Sqlite(b.state(), "SELECT count(*) FROM conversations WHERE title <> '';"), "1\n");
  // No path of the first computer, neither in the second's rows nor in the cloud's records.
  EXPECT_EQ(Sqlite(b.state(), "SELECT count(*) FROM turns WHERE instr(finished || steps, '" +
                                  a.dir.string() + "') > 0;"),
            "0\n");
  EXPECT_NE(Sqlite(a.state(), "SELECT count(*) FROM turns WHERE instr(finished, '" +
                                  a.dir.string() + "') > 0;"),
            "0\n");
  int decoded = 0;
  for (const auto& [id, record] : feed.Records(kOrgA)) {
    if (record.type() != v2::RECORD_TYPE_TURN) continue;
    const fs::path data = root / ("record-" + id + ".bin");
    std::ofstream(data, std::ios::binary) << record.data();
    auto shown = index::testing::Run(
        "/usr/bin/python3 -c '"
        "import sys\n"
        "from google.protobuf import descriptor_pb2, message_factory\n"
        "fds = descriptor_pb2.FileDescriptorSet.FromString(open(sys.argv[1], \"rb\").read())\n"
        "T = message_factory.GetMessages(fds.file)[\"ostrel.v2.TurnContent\"]\n"
        "t = T.FromString(open(sys.argv[2], \"rb\").read())\n"
        "print(t.question, t.sources_json, t.steps_json)' " OSTREL_BINARY_DIR
        "/gen/ostrel_proto.binpb " +
        data.string() + " 2>&1");
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_NE(shown.out.find("How much?"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("note.txt"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find(a.dir.string()), std::string::npos) << shown.out;
    ++decoded;
  }
  EXPECT_EQ(decoded, 1);

  // A conversation another person shares arrives with its owner's name.
  ostrel::v2::ConversationContent shared;
  shared.set_title("Shared plans");
  ostrel::v2::Record entry;
  entry.set_id("5a5a0000-0000-4000-8000-000000000005");
  entry.set_type(v2::RECORD_TYPE_CONVERSATION);
  entry.set_conversation_id(entry.id());
  entry.set_owner_id(bob.user_id());
  entry.set_data(shared.SerializeAsString());
  feed.WriteElsewhere(kOrgA, entry);
  ASSERT_TRUE(Eventually([&] {
    return Exchange(b.socket, Post("/ostrel.engine.v1.ChatService/ListConversations", "{}", false))
               .find("\"ownerName\":\"Bob\"") != std::string::npos;
  }));

  // Sharing answers through the socket: the participants of the first's conversation.
  std::string conversation = Sqlite(b.state(), "SELECT conversation_id FROM turns;");
  conversation.pop_back();
  std::string participants =
      Exchange(b.socket, Post("/ostrel.engine.v1.ChatService/ListParticipants",
                              "{\"conversationId\":\"" + conversation + "\"}", false));
  EXPECT_NE(participants.find("200 OK"), std::string::npos) << participants;
  EXPECT_NE(participants.find("Bob"), std::string::npos) << participants;

  // Shared with Bob and taken back, by its owner on the first engine.
  const std::string with_bob =
      "{\"conversationId\":\"" + conversation + "\",\"userIds\":[\"" + bob.user_id() + "\"]}";
  std::string answer =
      Exchange(a.socket, Post("/ostrel.engine.v1.ChatService/ShareConversation", with_bob, false));
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  ASSERT_EQ(records.share_conversation.requests().size(), 1u);
  EXPECT_EQ(records.share_conversation.requests()[0].user_ids(0), bob.user_id());
  EXPECT_EQ(
      Sqlite(a.state(), "SELECT shared FROM conversations WHERE id = '" + conversation + "';"),
      "1\n");
  answer =
      Exchange(a.socket, Post("/ostrel.engine.v1.ChatService/RemoveParticipants", with_bob, false));
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_EQ(records.remove_participants.requests().size(), 1u);

  // Signed out, sharing is refused as a precondition, and the sync stops with the pass.
  std::string out =
      Exchange(b.socket, Post("/ostrel.engine.v1.AccountService/SignOut", "{}", false));
  EXPECT_NE(out.find("200 OK"), std::string::npos) << out;
  for (const char* procedure : {"ListParticipants", "ShareConversation", "RemoveParticipants"}) {
    answer = Exchange(
        b.socket, Post(std::string("/ostrel.engine.v1.ChatService/") + procedure, with_bob, false));
    EXPECT_NE(answer.find("failed_precondition"), std::string::npos) << procedure << answer;
  }
  EXPECT_TRUE(feed.WaitFor(30s, [&] { return feed.OpenStreams() == 1; }));

  a.process.CloseStdin();
  b.process.CloseStdin();
  EXPECT_EQ(a.process.Wait(20s), 0) << a.process.Log();
  EXPECT_EQ(b.process.Wait(20s), 0) << b.process.Log();
  EXPECT_EQ(a.process.Log().find("sync retry"), std::string::npos) << a.process.Log();
  (void)keychain.Delete();
}

}  // namespace
}  // namespace ostrel::engine
