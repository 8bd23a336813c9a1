// The conversation reads through the engine's socket: ListConversations over 10,000
// conversations and GetConversation of one of 200 turns, called by our Connect client on the
// engine binary (signed in to the fake cloud), each beside the same SQL run bare through the
// sqlite3 library on the engine's own file in this process. Run through
// src/keychain/with_keyring.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/uuid.h"
#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "engine_sign_in.h"
#include "engine_store_fill.h"
#include "http/client.h"
#include "ostrel/engine/v1/account_service.connect.h"
#include "ostrel/engine/v1/chat_service.connect.h"
#include "rpc/client.h"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev1 = ::ostrel::engine::v1;
using engine::bench::kConversations;
using engine::bench::kOwner;
using engine::bench::kTurns;

struct World {
  fakecloud::FakeCloud cloud;
  engine::testing::ScriptedCloud account;
  fs::path dir;
  std::string store_path;
  std::string long_conversation;
  std::unique_ptr<engine::testing::EngineProcess> engine;
  std::shared_ptr<rpc::ClientConnection> conn;
  std::shared_ptr<rpc::ClientConnection> plain;  // asks for answers uncompressed

  World() {
    account.Mount(cloud);
    account.SetOrganizations(
        {engine::testing::Org(kOwner.organization, "Bench", ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
    if (!cloud.Start()) std::abort();
    dir = fs::temp_directory_path() / ("engine-socket-reads-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "temp");
    store_path = (dir / "data" / "state.sqlite").string();
    {
      auto store = *engine::OpenStore(store_path);
      long_conversation = engine::bench::Fill(*store);
      // As pushed before: a store already in the cloud, so no sync of 20,000 records writes
      // beside the timed lists, which a person meets only once, after the first sign-in.
      if (!store->db().Exec(base::Context::Background(),
                            "UPDATE conversations SET record_version = 1, dirty = 0; "
                            "UPDATE turns SET record_version = 1, dirty = 0")) {
        std::abort();
      }
      (void)store->Close();
    }
    std::ofstream(dir / "config.yaml")
        << "cloud:\n  issuer: " << cloud.issuer() << "\n  api: " << cloud.url() << "\n";
    std::string socket = (dir / "engine.sock").string();
    engine = std::make_unique<engine::testing::EngineProcess>(std::vector<std::string>{
        "-socket", socket, "-data", (dir / "data").string(), "-temp", (dir / "temp").string(),
        "-config", (dir / "config.yaml").string()});
    if (!engine->WaitForLog("engine serving", 30s)) std::abort();
    conn = std::make_shared<rpc::ClientConnection>(
        rpc::ClientOptions{.base_url = "http://engine", .http_options = {.unix_socket = socket}});
    plain = std::make_shared<rpc::ClientConnection>(
        rpc::ClientOptions{.base_url = "http://engine",
                           .accept_gzip = false,
                           .http_options = {.unix_socket = socket}});
    engine::bench::SignIn(conn);
  }
  ~World() {
    engine->CloseStdin();
    engine->Wait(20s);
    fs::remove_all(dir);
  }
};

World& TheWorld() {
  static World* world = new World();  // outlives every benchmark; the engine stops at exit
  return *world;
}

void BM_SocketListConversations(benchmark::State& state) {
  World& w = TheWorld();
  auto ctx = base::Context::Background();
  ev1::ChatServiceClient chat(state.range(0) ? w.conn : w.plain);
  for (auto _ : state) {
    auto listed = chat.ListConversations(ctx, {});
    if (!listed || listed->conversations_size() != kConversations + 1) {
      state.SkipWithError("list failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}
// Argument: 1 when the client accepts gzip, as our client and a browser's fetch do.
BENCHMARK(BM_SocketListConversations)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The first list after a write, which reads the rows again: before each timed list, untimed,
// the deletion of an unknown conversation (a write that leaves the list as it was).
void BM_SocketListConversationsAfterAWrite(benchmark::State& state) {
  World& w = TheWorld();
  auto ctx = base::Context::Background();
  ev1::ChatServiceClient chat(w.plain);
  ev1::DeleteConversationRequest del;
  for (auto _ : state) {
    state.PauseTiming();
    del.set_id(base::Uuid::NewRandom().String());
    bool deleted = chat.DeleteConversation(ctx, del).has_value();
    state.ResumeTiming();
    auto listed = chat.ListConversations(ctx, {});
    if (!deleted || !listed || listed->conversations_size() != kConversations + 1) {
      state.SkipWithError("list failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_SocketListConversationsAfterAWrite)->Unit(benchmark::kMillisecond);

void BM_SocketGetConversation200(benchmark::State& state) {
  World& w = TheWorld();
  auto ctx = base::Context::Background();
  ev1::ChatServiceClient chat(state.range(0) ? w.conn : w.plain);
  ev1::GetConversationRequest req;
  req.set_id(w.long_conversation);
  for (auto _ : state) {
    auto got = chat.GetConversation(ctx, req);
    if (!got || got->turns_size() != kTurns) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SocketGetConversation200)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Baselines: the same statements stepped bare on the engine's file.
void BM_BareListConversations(benchmark::State& state) {
  engine::bench::Bare bare(TheWorld().store_path, engine::bench::BareList());
  for (auto _ : state) {
    if (bare.Run() != kConversations + 1) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_BareListConversations)->Unit(benchmark::kMillisecond);

void BM_BareGetConversation200(benchmark::State& state) {
  World& w = TheWorld();
  engine::bench::Bare bare(w.store_path, engine::bench::BareTurns(w.long_conversation));
  for (auto _ : state) {
    if (bare.Run() != kTurns) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_BareGetConversation200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
