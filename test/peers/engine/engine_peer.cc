/*
 * Runs one engine process out of a private temporary folder and lets a test reach it through shell
 * commands: a node client, buf curl and sqlite3. Configure writes the config that Start hands to
 * the process, so it comes first. The folder outlives an engine, so a Start after Stop or Kill
 * finds the same data and socket path. Call and SignIn build on App, and App on Run.
 */
#include "engine_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace ostrel::engine::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

EnginePeer::EnginePeer(Options options) : options_(std::move(options)) {
  // Named by a count, not by the test: the socket's path must stay under 108 bytes.
  static int count = 0;
  dir_ = fs::temp_directory_path() /
         (options_.name + "-" + std::to_string(::getpid()) + "-" + std::to_string(count++));
  // A process with the same ID may have left a folder of this name; its old data must not reach
  // this engine.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "temp");
  socket_ = (dir_ / "engine.sock").string();
}

EnginePeer::~EnginePeer() {
  engine_.reset();
  fs::remove_all(dir_);
}

void EnginePeer::Configure(const std::string& issuer, const std::string& api,
                           const std::string& extra) {
  // The temporary stream closes with the statement, so the file is complete before Start. `extra`
  // follows the api line directly: its lines need the same two-space indent to stay under cloud.
  std::ofstream(config()) << "cloud:\n  issuer: " << issuer << "\n  api: " << api << "\n" << extra;
}

void EnginePeer::Start() {
  engine_ = std::make_unique<EngineProcess>(
      std::vector<std::string>{"-socket", socket_, "-data", (dir_ / "data").string(), "-temp",
                               (dir_ / "temp").string(), "-config", config()});
  ASSERT_TRUE(engine_->WaitForLog("engine serving", options_.limit)) << engine_->Log();
}

void EnginePeer::Stop() {
  ASSERT_TRUE(engine_) << "no engine runs";
  engine_->CloseStdin();
  EXPECT_EQ(engine_->Wait(options_.limit), 0) << engine_->Log();
  // Copied before reset drops the process that holds it; Log then answers from this copy.
  last_log_ = engine_->Log();
  engine_.reset();
}

void EnginePeer::Kill() {
  ASSERT_TRUE(engine_) << "no engine runs";
  engine_->Signal(SIGKILL);
  engine_->Wait(options_.limit);
  last_log_ = engine_->Log();
  engine_.reset();
}

std::string EnginePeer::Log() const { return engine_ ? engine_->Log() : last_log_; }

Ran EnginePeer::Run(const std::vector<std::string>& args) const {
  std::string cmd = "cd " + Quote(options_.peer_dir) + " && " + NODE + " " + options_.client + " " +
                    Quote(socket_);
  for (const auto& a : args) cmd += " " + Quote(a);
  return Shell(cmd);
}

json EnginePeer::App(const std::vector<std::string>& args) const {
  Ran ran = Run(args);
  EXPECT_EQ(ran.status, 0) << options_.client << " " << json(args).dump() << "\n" << ran.output;
  // Without exceptions, output that is not JSON gives a discarded value, which fails the test with
  // the log.
  json j = json::parse(ran.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << ran.output << Log();
  return j;
}

json EnginePeer::Call(const std::string& method, const json& request) const {
  return App({"call", method, request.dump()});
}

void EnginePeer::SignIn() const {
  json j = App({"signin"});
  ASSERT_EQ(j.value("email", ""), "ada@example.com") << j.dump() << Log();
}

Ran EnginePeer::BufCurl(const std::string& procedure, const std::string& body) const {
  return BufCurlAt(socket_, options_.service + procedure, body);
}

Ran EnginePeer::BufCurlAt(const std::string& socket, const std::string& procedure,
                          const std::string& body) {
  return Shell(std::string(BUF) + " curl --protocol connect --unix-socket " + Quote(socket) +
               " --schema " + Quote(SCHEMA) + " -d " + Quote(body) + " http://engine/" + procedure);
}

std::string EnginePeer::Sql(const std::string& sql) const {
  // A file spares the SQL from shell quoting.
  std::ofstream(dir_ / "query.sql") << sql << ";\n";
  // The running engine may hold the store's lock for a moment: the read waits it out.
  Ran ran =
      Shell("sqlite3 -cmd '.timeout 10000' " + Quote((dir_ / "data" / "state.sqlite").string()) +
            " < " + Quote((dir_ / "query.sql").string()));
  EXPECT_EQ(ran.status, 0) << ran.output;
  return ran.output;
}

}  // namespace ostrel::engine::testing
