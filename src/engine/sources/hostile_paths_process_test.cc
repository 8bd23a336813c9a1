// The engine binary, signed in against the scripted cloud, given paths that hold a NUL byte: every
// procedure that takes a path refuses them, and a source stored with one fails its scan without
// taking the engine down.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/signed_in_cloud_test.h"
#include "index/index.h"
#include "index/test_util_test.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using index::testing::TempDir;
using index::testing::WriteFile;
using testing::EngineProcess;
using testing::Exchange;
using testing::JsonCall;
using testing::kOrgA;
using testing::StreamCall;

TEST(HostilePathsBinary, PathsWithANulByteAreRefusedAndAStoredOneFailsOnlyItsScan) {
  testing::SignedInCloud signed_in;
  ASSERT_TRUE(signed_in.Start());
  fakecloud::FakeCloud& cloud = signed_in.cloud;

  TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "temp");
  // A folder with a subfolder: the walk of "<folder>\0/etc" would list the folder again under
  // each of its subfolders.
  fs::create_directories(dir / "docs/sub");
  WriteFile(dir / "docs/sub/nota.txt", "Una nota.\n");
  const std::string nul_path = dir / "docs" + std::string(1, '\0') + "/etc";
  const std::string json_path = dir / "docs" + "\\u0000/etc";
  // A source stored with such a path by an earlier run, accepted, so it is scanned at start.
  std::string index_file = dir / ("data/index-" + std::string(kOrgA) + ".sqlite");
  {
    auto earlier = index::Index::Open(index_file, nullptr, nullptr);
    ASSERT_TRUE(earlier.has_value()) << earlier.error().Message();
    auto id = (*earlier)->AddSource(base::Context::Background(), nul_path);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE((*earlier)->AcceptSource(base::Context::Background(), *id));
    ASSERT_TRUE((*earlier)->Close());
  }
  EngineProcess engine(testing::EngineUnder(dir.path(), cloud.issuer(), cloud.url()));
  std::string socket = dir / "engine.sock";
  ASSERT_TRUE(engine.WaitForLog("engine serving", 20s)) << engine.Log();

  // Opening the index scans the stored source: a warning, and the engine goes on.
  std::string listed =
      Exchange(socket, JsonCall("/ostrel.engine.v1.SourcesService/ListSources", "{}"));
  EXPECT_NE(listed.find("200 OK"), std::string::npos) << listed;
  EXPECT_TRUE(engine.WaitForLog("source folder unavailable", 20s)) << engine.Log();

  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"AddSource",
       JsonCall("/ostrel.engine.v1.SourcesService/AddSource", "{\"path\":\"" + json_path + "\"}")},
      {"EstimateFiles", JsonCall("/ostrel.engine.v1.SourcesService/EstimateFiles",
                                 "{\"paths\":[\"" + json_path + "\"]}")},
      {"EstimateFolder", StreamCall("/ostrel.engine.v1.SourcesService/EstimateFolder",
                                    "{\"path\":\"" + json_path + "\"}")},
      {"SendMessage", StreamCall("/ostrel.engine.v1.ChatService/SendMessage",
                                 "{\"text\":\"Cosa dice?\",\"attachments\":[\"" + json_path +
                                     "/sub/nota.txt\"]}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = Exchange(socket, c.request);
    EXPECT_NE(reply.find("invalid_argument"), std::string::npos) << reply;
  }
  // Nothing was added, and the engine still answers.
  listed = Exchange(socket, JsonCall("/ostrel.engine.v1.SourcesService/ListSources", "{}"));
  EXPECT_NE(listed.find("200 OK"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"estimated\":true"), std::string::npos) << listed;

  engine.CloseStdin();
  ASSERT_EQ(engine.Wait(20s), 0) << engine.Log();
  EXPECT_TRUE(signed_in.Forget());
}

}  // namespace
}  // namespace ostrel::engine
