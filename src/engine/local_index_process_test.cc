// The engine binary, signed in against the scripted cloud, opening its organization's local
// index at the first call that needs it and closing it at stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/signed_in_cloud_test.h"
#include "fakecloud/scripted_model.h"
#include "index/index.h"
#include "index/schema.h"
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
using testing::StreamCall;

TEST(LocalIndexBinary, ASentFileOpensTheIndexOfTheOrganizationWhichForgetsWhatNoneKeeps) {
  testing::SignedInCloud signed_in;
  fakecloud::ScriptedModel model(
      {.expressions = {}, .answer = "La fattura 7 ha un totale di 100 euro [S1]."});
  v2::Register(signed_in.cloud.rpc(), model);
  // Signed in before the engine starts, as the app leaves it.
  ASSERT_TRUE(signed_in.Start());
  fakecloud::FakeCloud& cloud = signed_in.cloud;

  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "temp");
  std::string index_file = dir / ("data/index-" + std::string(kOrgA) + ".sqlite");
  // An attachment of an earlier run that no conversation keeps.
  WriteFile(dir / "old.txt", "Una nota di prima.\n");
  {
    auto earlier = index::Index::Open(index_file, nullptr, nullptr);
    ASSERT_TRUE(earlier.has_value()) << earlier.error().Message();
    ASSERT_TRUE((*earlier)->Attach(base::Context::Background(), dir / "old.txt"));
    ASSERT_TRUE((*earlier)->Close());
  }
  ASSERT_EQ(Sqlite(index_file, "SELECT name FROM files;"), "old.txt\n");
  EngineProcess engine(testing::EngineUnder(dir.path(), cloud.issuer(), cloud.url()));
  std::string socket = dir / "engine.sock";
  ASSERT_TRUE(engine.WaitForLog("engine serving", 20s)) << engine.Log();

  WriteFile(dir / "fattura.txt", "Fattura 7, totale 100 euro.\n");
  std::string reply = Exchange(socket, StreamCall("/ostrel.engine.v1.ChatService/SendMessage",
                                                  "{\"text\":\"Quanto vale?\",\"attachments\":[\"" +
                                                      dir / "fattura.txt" + "\"]}"));
  // The file is read into the index and its first page read before the model answers, which
  // cites it by the path the person sent.
  EXPECT_EQ(reply.find("attachment_unreadable"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("sign in"), std::string::npos) << reply;
  EXPECT_EQ(Sqlite(index_file, "PRAGMA user_version;"),
            std::to_string(index::kSchemaVersion) + "\n");
  EXPECT_EQ(Sqlite(index_file, "SELECT name, page_count FROM files;"), "fattura.txt|1\n");
  std::string file_id = Sqlite(index_file, "SELECT id FROM files;");
  ASSERT_FALSE(file_id.empty());
  file_id.pop_back();
  EXPECT_NE(reply.find("\"fileId\":\"" + file_id + "\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"path\":\"" + (dir / "fattura.txt") + "\""), std::string::npos) << reply;

  engine.CloseStdin();
  ASSERT_EQ(engine.Wait(20s), 0) << engine.Log();
  // Closed at stop: the last connection folded its write-ahead log back into the file.
  EXPECT_FALSE(fs::exists(index_file + "-wal"));
  EXPECT_TRUE(signed_in.Forget());
}

}  // namespace
}  // namespace ostrel::engine
