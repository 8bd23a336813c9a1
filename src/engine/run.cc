#include "engine/run.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "engine/config.h"
#include "engine/engine_service.h"
#include "engine/interceptors.h"
#include "engine/listen.h"
#include "engine/run_context.h"
#include "engine/store.h"
#include "engine/version.h"
#include "http/server.h"
#include "rpc/server.h"
#include "validate/validator.h"

namespace ostrel::engine {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr auto kReadHeaderTimeout = std::chrono::seconds(10);

// The result of serving, with room for one value so the serving thread never blocks.
struct ServeResult {
  std::mutex mu;  // guards done and status
  std::condition_variable cv;
  bool done = false;
  base::Status status;
};

}  // namespace

base::Status Run(const Flags& flags, RunContext& run) {
  LoadedConfig loaded = LoadConfig(flags.config);
  if (loaded.error) return base::Fail(loaded.error->Wrap("load config"));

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

  rpc::ServerOptions options;
  options.http.read_header_timeout = kReadHeaderTimeout;
  // Shared with the serving thread, which may outlive this frame by a moment at stop.
  auto server = std::make_shared<rpc::Server>(options);
  for (auto& i : EngineInterceptors(std::make_shared<validate::Validator>(), VersionRefusal()))
    server->Use(std::move(i));
  auto engine_service = std::make_shared<EngineService>();
  v1::Register(*server, *engine_service);

  auto result = std::make_shared<ServeResult>();
  std::thread([server, engine_service, result, l = std::move(*listener)]() mutable {
    base::Status s = server->Serve(std::move(l));
    {
      std::lock_guard lock(result->mu);
      result->done = true;
      result->status = std::move(s);
    }
    result->cv.notify_all();
  }).detach();

  base::LogInfo("engine serving", {{"socket", flags.socket}, {"version", kVersion}});

  const base::Context& ctx = run.context();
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
  run.Cancel();
  if (!stopped) {
    // Requests still open keep running on their threads; the process ends under them.
    return stopped;
  }
  return {};
}

}  // namespace ostrel::engine
