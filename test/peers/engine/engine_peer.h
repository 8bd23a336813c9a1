// The engine binary as a peer test meets it: started as the app starts it (a socket and its own
// data, temp and config in a fresh folder), the app's screen played by a connect-node client
// printing one JSON line, buf curl on the same socket and sqlite3 reading the state store. The
// cloud stays the test's own; the peer only needs its issuer and API addresses.
//
//   EnginePeer peer_{{.name = "skills-peer", .peer_dir = PEER_DIR,
//                     .client = "skills_client.mjs",
//                     .service = "ostrel.engine.v1.SkillsService/"}};
//   peer_.Configure(cloud_.issuer(), cloud_.url());
//   ASSERT_NO_FATAL_FAILURE(peer_.Start());
//   peer_.SignIn();
//   json r = peer_.Call("getSkill", {{"id", id}});   // {"ok": ...} or {"code", "message"}
//   peer_.Stop();
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine_process_test.h"

namespace ostrel::engine::testing {

class EnginePeer {
 public:
  struct Options {
    // Begins the name of the peer's folder.
    std::string name;
    // The folder of the generated client and the client's script in it.
    std::string peer_dir;
    std::string client;
    // What BufCurl puts before a procedure, as "ostrel.engine.v1.SkillsService/".
    std::string service;
    // How long a start and a stop may take.
    std::chrono::milliseconds limit = std::chrono::seconds(20);
  };

  explicit EnginePeer(Options options);
  // A running engine is killed: a test that checks its exit calls Stop itself.
  ~EnginePeer();
  EnginePeer(const EnginePeer&) = delete;
  EnginePeer& operator=(const EnginePeer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  std::string config() const { return (dir_ / "config.yaml").string(); }

  // Writes the engine's config; `extra` holds more lines of its cloud section.
  void Configure(const std::string& issuer, const std::string& api, const std::string& extra = "");
  // Starts the engine and waits until it serves (a fatal failure when it does not).
  void Start();
  // Closes its standard input and expects a clean exit.
  void Stop();
  // Ends it as a crash would.
  void Kill();
  bool running() const { return engine_ != nullptr; }
  EngineProcess& engine() { return *engine_; }
  // The running or last engine's log; empty before the first start.
  std::string Log() const;

  // One run of the client: `node client socket args...` in the client's folder.
  Ran Run(const std::vector<std::string>& args) const;
  // One run of the client that must succeed; the JSON line it printed.
  nlohmann::json App(const std::vector<std::string>& args) const;
  // One unary call of the client's service: {"ok": answer} or {"code", "message"}.
  nlohmann::json Call(const std::string& method,
                      const nlohmann::json& request = nlohmann::json::object()) const;
  // Signs in through the client (the browser's part played by fetch) as the scripted person.
  void SignIn() const;
  // A unary call through buf curl over the socket.
  Ran BufCurl(const std::string& procedure, const std::string& body) const;
  static Ran BufCurlAt(const std::string& socket, const std::string& procedure,
                       const std::string& body);
  // What the sqlite3 program prints for `sql` on the state store (expected to succeed).
  std::string Sql(const std::string& sql) const;

 private:
  Options options_;
  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<EngineProcess> engine_;
  std::string last_log_;
};

}  // namespace ostrel::engine::testing
