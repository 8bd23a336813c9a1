#include "engine/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "cloud/client.h"
#include "document/xlsx.h"
#include "engine/account/account_service.h"
#include "engine/chat/chat_service.h"
#include "engine/chat/document_writer.h"
#include "engine/config.h"
#include "engine/connectors/connectors_service.h"
#include "engine/conversation_files.h"
#include "engine/data_lock.h"
#include "engine/engine_service.h"
#include "engine/index_registry.h"
#include "engine/interceptors.h"
#include "engine/keychain_token_store.h"
#include "engine/listen.h"
#include "engine/local_index.h"
#include "engine/models.h"
#include "engine/run_context.h"
#include "engine/schedule/cloud_schedules.h"
#include "engine/schedule/computer.h"
#include "engine/schedule/schedule_service.h"
#include "engine/schedules.h"
#include "engine/skills/skills_service.h"
#include "engine/sources/cloud_sources.h"
#include "engine/sources/sources_service.h"
#include "engine/store.h"
#include "engine/studio/studio_service.h"
#include "engine/syncing/sync_service.h"
#include "engine/version.h"
#include "http/server.h"
#include "rpc/server.h"
#include "validate/validator.h"

namespace ostrel::engine {

namespace {

constexpr char kClientId[] = "ostrel-desktop";
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);
// The app reads the engine through a Unix socket, which copies an answer faster than deflate
// makes it: only answers this large are compressed, to spare both sides' buffers.
constexpr size_t kCompressMinBytes = 4 << 20;
constexpr auto kSyncStopLimit = std::chrono::seconds(2);

// The result of serving, with room for one value so the serving thread never blocks.
struct ServeResult {
  std::mutex mu;  // guards done and status
  std::condition_variable cv;
  bool done = false;
  base::Status status;
};

// The engine's own files are 0600, but a folder others may enter still shows which files
// exist; the person should hear of it once.
void WarnWhenOpen(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  base::LogWarn("the data folder is open to other users", {{"folder", folder}, {"mode", mode}});
}

}  // namespace

base::Status Run(const Flags& flags, RunContext& run) {
  LoadedConfig loaded = LoadConfig(flags.config);
  if (loaded.error) return base::Fail(loaded.error->Wrap("load config"));

  // Held for the engine's life, before anything in the folder is read or written.
  auto data_lock = LockDataFolder(flags.data);
  if (!data_lock) return base::Fail(data_lock.error());
  WarnWhenOpen(flags.data);

  auto store = OpenStore((std::filesystem::path(flags.data) / "state.sqlite").string());
  if (!store) return base::Fail(store.error().Wrap("open state.sqlite"));
  // Kept for the process and closed last, on every way out of here.
  struct StoreCloser {
    std::shared_ptr<Store> store;
    ~StoreCloser() { (void)store->Close(); }
  } store_closer{*store};

  auto fd = Listen(flags.socket);
  if (!fd) return base::Fail(fd.error().Wrap("listen on " + flags.socket));
  auto listener = http::Listener::FromFd(*fd);
  if (!listener) {
    ::close(*fd);
    return base::Fail(listener.error().Wrap("listen on " + flags.socket));
  }

  const base::Context& ctx = run.context();
  const Config& config = loaded.config;

  // The cloud client, with the sign-in kept in the keychain under the issuer.
  cloud::Options cloud_options;
  cloud_options.api = config.cloud.api;
  cloud_options.issuer = config.cloud.issuer;
  cloud_options.client_id = kClientId;
  cloud_options.store = std::make_shared<KeychainTokenStore>(config.cloud.issuer);
  cloud_options.desktop_version = kVersion;
  auto cloud = cloud::New(std::move(cloud_options));
  if (!cloud) return base::Fail(cloud.error().Wrap("open the sign-in"));

  // Start-up itself is not cut short by a stop: a stop ends serving once it begins.
  auto accounts = account::AccountService::New(base::Context::Background(), *store, *cloud,
                                               config.cloud.console);
  if (!accounts) return base::Fail(accounts.error().Wrap("open the account"));
  std::shared_ptr<account::AccountService> hub = *accounts;
  cloud::Organization current_organization = [hub](const base::Context& c) {
    return hub->CurrentOrganization(c);
  };

  // The turns' models.
  ModelFactory models = NewModelFactory(*cloud, current_organization);

  // The index registry, opening each organization's local index on first need.
  auto indexes =
      std::make_shared<Indexes>(ctx, flags.data, *cloud, OpenLocalIndex, current_organization);
  // Every open index closes at stop, before the state store.
  struct IndexCloser {
    std::shared_ptr<Indexes> indexes;
    ~IndexCloser() { indexes->Close(); }
  } index_closer{indexes};

  // The sync service, whose signOut and kick become the hub's signingOut and changed.
  auto sync = std::make_shared<syncing::SyncService>(syncing::SyncOptions{
      .accounts = hub,
      .store = *store,
  });
  hub->SetHooks({.signed_out = [indexes] { indexes->SignOut(); },
                 .signing_out = [sync](const base::Context& c) { sync->SignOut(c); },
                 .changed = [sync] { sync->Kick(); }});

  rpc::ServerOptions options;
  options.http.read_header_timeout = kReadHeaderTimeout;
  options.compress_min_bytes = kCompressMinBytes;
  // Shared with the serving thread, which may outlive this frame by a moment at stop.
  auto server = std::make_shared<rpc::Server>(options);
  VersionRefusal refusal = [cloud = *cloud] { return cloud.UnsupportedVersion(); };
  for (auto& i : EngineInterceptors(std::make_shared<validate::Validator>(), refusal))
    server->Use(std::move(i));
  auto engine_service = std::make_shared<EngineService>();
  v1::Register(*server, *engine_service);
  server->NeverBlocks(v1::EngineServiceProcedures::GetHealth());  // answers a constant
  v1::Register(*server, *hub);
  auto skills = skills::SkillsService::New({
      .store = *store,
      .owner = [hub](const base::Context& c) { return hub->CurrentOwner(c); },
      .organization = [hub](const base::Context& c) { return hub->Skills(c); },
      .clients = [hub](std::string organization) { return hub->SkillsOf(std::move(organization)); },
  });
  if (!skills) return base::Fail(skills.error().Wrap("open skills"));
  v1::Register(*server, **skills);
  auto connectors = std::make_shared<connectors::ConnectorsService>(hub);
  v1::Register(*server, *connectors);
  // Opened dataset files go to "files" of the temporary folder.
  auto studio = std::make_shared<studio::StudioService>(
      [hub](const base::Context& c) { return hub->Studio(c); },
      (std::filesystem::path(flags.temp) / "files").string());
  v1::Register(*server, *studio);
  // Workbooks are written through files of their own under the engine's temporary folder.
  document::SetXlsxScratchFolder(flags.temp);
  auto cloud_sources = std::make_shared<sources::CloudSources>(sources::CloudSourcesOptions{
      .cloud = *cloud,
      .accounts = hub,
  });
  auto chat = std::make_shared<chat::ChatService>(chat::ChatOptions{
      .store = *store,
      .accounts = hub,
      .model = models,
      .index = [indexes](const base::Context& c) { return indexes->Current(c); },
      .connectors = connectors,
      .cloud_sources = cloud_sources,
      .sync = sync,
      .documents = chat::NewDocumentWriter(),
      .skills = *skills,
  });
  v1::Register(*server, *chat);
  // Weak: the sync loop outlives this frame and must not keep the chat service alive.
  sync->SetHooks({
      .answer =
          [weak = std::weak_ptr<chat::ChatService>(chat)](const base::Context& c,
                                                          const agent::Answer& answer) {
            auto service = weak.lock();
            return service ? service->Finished(c, answer) : v1::Finished();
          },
      .scheduled =
          [weak = std::weak_ptr<chat::ChatService>(chat)](
              const base::Context& c, const Owner& owner, const std::string& conversation_id,
              const std::string& turn_id, bool failed) {
            auto service = weak.lock();
            if (!service) return;
            v1::TurnFinished finished;
            finished.set_conversation_id(conversation_id);
            finished.set_turn_id(turn_id);
            finished.set_failed(failed);
            finished.set_scheduled(true);
            service->Announce(c, owner, std::move(finished));
          },
      // Schedules pulled from the person's other devices are kept as the schedule service's
      // own writes keep them.
      .save_schedule =
          [store = *store](const base::Context& c, const Owner& of, const std::string& owner_id,
                           const sync::Record& record) {
            return SaveSchedule(c, *store, of.organization, of.user, owner_id, record);
          },
  });
  auto computer = schedule::ThisComputer(base::Context::Background(), *hub, **store);
  if (!computer) return base::Fail(computer.error().Wrap("read this computer's ID"));
  auto schedules = std::make_shared<schedule::ScheduleService>(schedule::ScheduleOptions{
      .store = *store,
      .records = std::make_shared<schedule::CloudSchedules>(hub, *store),
      .owner = [hub](const base::Context& c) { return hub->CurrentOwner(c); },
      .computer = *computer,
      .ask = [chat](
                 const base::Context& c, const Owner& owner,
                 const v1::SendMessageRequest& req) { return chat->AskScheduled(c, owner, req); },
  });
  v1::Register(*server, *schedules);
  auto sources = std::make_shared<sources::SourcesService>(sources::SourcesOptions{
      .run = ctx,
      .indexes = indexes,
      .accounts = hub,
      .cloud = cloud_sources,
  });
  v1::Register(*server, *sources);
  chat->SetManage({
      .schedules = schedules,
      .sources = sources::ForManagement(sources),
      .skills = *skills,
      .connectors = connectors,
  });

  // An index just opened forgets the chat attachments no conversation keeps any more, then
  // scans its accepted sources. Weak: the registry must not keep the service alive.
  indexes->SetOpened([store = *store, ctx, weak = std::weak_ptr<sources::SourcesService>(sources)](
                         const std::shared_ptr<Index>& index) {
    ForgetAttachments(ctx, *store, *index);
    auto service = weak.lock();
    auto local = std::dynamic_pointer_cast<LocalIndex>(index);
    if (service && local) service->ScanAll(local->local());
  });
  // The background tasks.
  auto sync_ended = std::make_shared<std::promise<void>>();
  std::future<void> sync_stopped = sync_ended->get_future();
  std::thread([sync, ctx, sync_ended] {
    sync->Run(ctx);
    sync_ended->set_value();
  }).detach();
  auto runner_ended = std::make_shared<std::promise<void>>();
  std::future<void> runner_stopped = runner_ended->get_future();
  std::thread([schedules, ctx, runner_ended] {
    schedules->Run(ctx);
    runner_ended->set_value();
  }).detach();
  std::thread([sources] { sources->RescanEvery(sources::kRescanInterval); }).detach();

  auto result = std::make_shared<ServeResult>();
  std::thread([server, engine_service, hub, skills = *skills, connectors, studio, chat, schedules,
               sources, result, l = std::move(*listener)]() mutable {
    base::Status s = server->Serve(std::move(l));
    {
      std::lock_guard lock(result->mu);
      result->done = true;
      result->status = std::move(s);
    }
    result->cv.notify_all();
  }).detach();

  base::LogInfo("engine serving", {{"socket", flags.socket}, {"version", kVersion}});

  bool served_out;
  {
    std::unique_lock lock(result->mu);
    ctx.Wait(lock, result->cv, [&] { return result->done; });
    served_out = result->done;
  }
  if (served_out && !result->status) return result->status;

  auto [shutdown_ctx, release] = base::WithTimeout(base::Context::Background(), kShutdownLimit);
  base::Status stopped = server->Shutdown(shutdown_ctx);
  release();
  // The indexes close before the background work is told to end, the store after both.
  indexes->Close();
  run.Cancel();
  // The sync loop ends with the run context; the store closes after it, unless it hangs.
  sync_stopped.wait_for(kSyncStopLimit);
  // So does the schedule runner's check; the turns it started run on, as every turn does.
  runner_stopped.wait_for(kSyncStopLimit);
  if (!stopped) {
    // Requests still open keep running on their threads; the process ends under them.
    return stopped;
  }
  return {};
}

}  // namespace ostrel::engine
