// The engine binary started as the app starts it: flags, folders, a socket, standard input
// held open, and a stop by closing standard input or by a signal.
#include "engine/engine_process_test.h"

#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/store.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Dial;
using testing::EngineProcess;
using testing::Exchange;

// Content-Length 2 counts the body "{}", an empty JSON message. Connection: close asks the engine
// to end the connection after its one reply.
std::string GetHealthJson(const std::string& socket) {
  return Exchange(socket,
                  "POST /ostrel.engine.v1.EngineService/GetHealth HTTP/1.1\r\n"
                  "Host: engine\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}");
}

// Gives each test its own folder, named by process id and test name, so tests run side by side do
// not meet on one socket or one data folder lock. SetUp makes the folders and a config but starts
// no engine; each test starts its own.
class EngineBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("engine-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would bring in old state.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "temp");
    config_ = (dir_ / "config.yaml").string();
    // The unnamed stream closes at the end of this statement, so the config is on disk before a
    // test starts an engine.
    std::ofstream(config_) << "cloud:\n  issuer: https://auth.test\n  api: https://api.test\n";
    socket_ = (dir_ / "engine.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The order matters: tests that change one value do it by position, args[1] for the socket and
  // args[3] for the data folder.
  std::vector<std::string> Args() {
    return {
        "-socket", socket_, "-data", (dir_ / "data").string(), "-temp", (dir_ / "temp").string(),
        "-config", config_};
  }

  fs::path dir_;
  std::string config_;
  std::string socket_;
};

TEST_F(EngineBinary, RequiredFlagsMissing) {
  // Three cases: no flags at all, -temp left out, and -socket left out. Each gives the same
  // message, whichever flag is missing.
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"-socket", "/tmp/x.sock", "-data", "/tmp"}, {"-data", "/d", "-temp", "/t"}}) {
    EngineProcess p(args);
    EXPECT_EQ(p.Wait(10s), 2);
    EXPECT_EQ(p.Log(), "ostrel-engine: -socket, -data, and -temp are required\n");
  }
}

TEST_F(EngineBinary, UnknownFlagPrintsUsage) {
  EngineProcess p({"-bogus", "1"});
  EXPECT_EQ(p.Wait(10s), 2);
  EXPECT_THAT(p.Log(), HasSubstr("flag provided but not defined: -bogus"));
  EXPECT_THAT(p.Log(), HasSubstr("Usage of ostrel-engine:"));
  EXPECT_THAT(p.Log(), HasSubstr("-socket string"));
}

TEST_F(EngineBinary, NoConfigFails) {
  // These are the flags of Args() without -config. The three required ones are present, so the
  // exit code is 1, from loading the config, and not 2, from reading the flags.
  EngineProcess p(
      {"-socket", socket_, "-data", (dir_ / "data").string(), "-temp", (dir_ / "temp").string()});
  EXPECT_EQ(p.Wait(10s), 1);
  std::string log = p.Log();
  EXPECT_THAT(log, HasSubstr("engine stopped"));
  EXPECT_THAT(log, HasSubstr("load config: "));
  EXPECT_THAT(log, HasSubstr("cloud.issuer is required"));
  EXPECT_THAT(log, HasSubstr("cloud.api is required"));
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(EngineBinary, UnknownConfigKeyFails) {
  std::ofstream(config_) << "cloud:\n  issuer: https://auth.test\n  api: https://api.test\n"
                            "  bogus: 1\n";
  EngineProcess p(Args());
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_THAT(p.Log(), HasSubstr("load config: " + config_ + ":4"));
}

TEST_F(EngineBinary, ServesHealthAndStopsAtEndOfInput) {
  ::umask(0);  // the socket must be 0600 even under an open mask
  EngineProcess p(Args());
  ::umask(022);
  ASSERT_TRUE(p.WaitForLog("engine serving", 20s)) << p.Log();
  EXPECT_THAT(p.Log(), HasSubstr("socket=" + socket_));
  EXPECT_THAT(p.Log(), HasSubstr("version=2.0.2"));
  struct stat st {};
  // lstat does not follow a symbolic link, so the type and mode are those of the entry at the
  // socket path itself.
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::string reply = GetHealthJson(socket_);
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr("{\"version\":\"2.0.2\"}"));

  // End of input is a request to stop, so the exit code is 0 and the log lacks the "engine
  // stopped" line that the failing starts are checked for.
  p.CloseStdin();
  EXPECT_EQ(p.Wait(15s), 0);
  EXPECT_THAT(p.Log(), Not(HasSubstr("engine stopped")));
}

// The dynamic loader this test program was started by (its PT_INTERP).
std::string Loader() {
  std::string loader;
  // The lambda captures nothing, as a C callback must, so the result goes out through the pointer
  // given as the last argument.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // The PT_INTERP segment holds the loader's path as a null-terminated string. Its p_vaddr
        // is relative to where the program was loaded, so dlpi_addr is added. A statically linked
        // program has no such segment, and the string stays empty.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_INTERP) continue;
          *static_cast<std::string*>(out) =
              reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        }
        return 1;  // the first object is the program itself
      },
      &loader);
  return loader;
}

// As from a folder that may not run programs: the loader started as a program loads the engine.
TEST_F(EngineBinary, ServesWhenStartedThroughTheDynamicLoader) {
  const std::string loader = Loader();
  ASSERT_FALSE(loader.empty());
  std::vector<std::string> args = Args();
  // The loader takes the program to run as its first argument and passes on those after it, so the
  // engine's path goes ahead of the flags.
  args.insert(args.begin(), testing::kEngine);
  EngineProcess p(args, loader);
  ASSERT_TRUE(p.WaitForLog("engine serving", 20s)) << p.Log();
  EXPECT_THAT(GetHealthJson(socket_), HasSubstr("HTTP/1.1 200"));
  p.CloseStdin();
  EXPECT_EQ(p.Wait(15s), 0) << p.Log();
}

TEST_F(EngineBinary, StopsOnSignals) {
  // Both rounds use the same socket and data folder, so the second also shows that the first
  // signal's stop left them usable.
  for (int sig : {SIGTERM, SIGINT}) {
    EngineProcess p(Args());
    ASSERT_TRUE(p.WaitForLog("engine serving", 20s)) << p.Log();
    p.Signal(sig);
    EXPECT_EQ(p.Wait(15s), 0) << "signal " << sig;
  }
}

TEST_F(EngineBinary, StdinAlreadyClosedStopsAtOnce) {
  EngineProcess p(Args());
  // There is no wait for "engine serving" here, so the end of input can arrive while the engine is
  // still starting. That too must end in exit code 0.
  p.CloseStdin();
  EXPECT_EQ(p.Wait(15s), 0) << p.Log();
}

TEST_F(EngineBinary, StaleSocketReplacedOtherFileKept) {
  {
    EngineProcess first(Args());
    ASSERT_TRUE(first.WaitForLog("engine serving", 20s));
    first.Signal(SIGKILL);  // leaves its socket file behind
    // The killed engine's hold on the data folder ends with its process. Without this wait the
    // second engine could be refused for the folder, and the stale socket would go untested.
    first.Wait(10s);
  }
  ASSERT_TRUE(fs::exists(socket_));
  {
    EngineProcess second(Args());
    ASSERT_TRUE(second.WaitForLog("engine serving", 20s)) << second.Log();
    EXPECT_THAT(GetHealthJson(socket_), HasSubstr("2.0.2"));
    second.CloseStdin();
    EXPECT_EQ(second.Wait(15s), 0);
  }
  // Nothing is thrown if the second engine already took its socket away. If it is still there it
  // must go, since a socket cannot be opened as a file for writing.
  fs::remove(socket_);
  std::ofstream(socket_) << "a document, not a socket";
  EngineProcess third(Args());
  EXPECT_EQ(third.Wait(10s), 1);
  EXPECT_THAT(third.Log(), HasSubstr("listen on " + socket_ + ": "));
  // The same text read back shows that the engine neither replaced nor emptied the file.
  std::ifstream kept(socket_);
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "a document, not a socket");
}

TEST_F(EngineBinary, SecondEngineOnALiveSocketIsRefused) {
  EngineProcess first(Args());
  ASSERT_TRUE(first.WaitForLog("engine serving", 20s)) << first.Log();
  // Another data folder, the same socket.
  fs::create_directories(dir_ / "data2");
  auto args = Args();
  // With the first engine's data folder, the second could be refused for the folder lock instead
  // of the socket.
  args[3] = (dir_ / "data2").string();
  EngineProcess second(args);
  EXPECT_EQ(second.Wait(15s), 1);
  EXPECT_THAT(second.Log(), HasSubstr("engine stopped"));
  EXPECT_THAT(second.Log(), HasSubstr("another engine is serving on " + socket_));
  EXPECT_THAT(second.Log(), Not(HasSubstr("engine serving")));
  // The first still serves on its socket.
  EXPECT_THAT(GetHealthJson(socket_), HasSubstr("2.0.2"));
  first.CloseStdin();
  EXPECT_EQ(first.Wait(15s), 0);
}

TEST_F(EngineBinary, SecondEngineOnTheSameDataFolderIsRefused) {
  EngineProcess first(Args());
  ASSERT_TRUE(first.WaitForLog("engine serving", 20s)) << first.Log();
  auto state = dir_ / "data" / "state.sqlite";
  ASSERT_TRUE(fs::exists(state));
  auto size_before = fs::file_size(state);
  auto args = Args();
  // A socket of its own leaves the data folder as the one thing the two engines share.
  args[1] = (dir_ / "other.sock").string();
  EngineProcess second(args);
  EXPECT_EQ(second.Wait(15s), 1);
  EXPECT_THAT(second.Log(),
              HasSubstr("another engine is using the data folder " + (dir_ / "data").string()));
  EXPECT_FALSE(fs::exists(dir_ / "other.sock"));
  // The refused engine has not grown or cut the store that the first one has open.
  EXPECT_EQ(fs::file_size(state), size_before);
  EXPECT_THAT(GetHealthJson(socket_), HasSubstr("2.0.2"));
  first.CloseStdin();
  EXPECT_EQ(first.Wait(15s), 0);

  // Once the first has stopped, the folder is free again.
  EngineProcess third(args);
  // This engine has the very arguments that were refused above; the difference is that the first
  // has exited.
  ASSERT_TRUE(third.WaitForLog("engine serving", 20s)) << third.Log();
  third.CloseStdin();
  EXPECT_EQ(third.Wait(15s), 0);
}

TEST_F(EngineBinary, EveryFileItWritesIsTheOwnersOnly) {
  const fs::path data = dir_ / "data";
  // Lists the folder as name=mode pairs, such as "state.sqlite=0600 ", to be searched and to be
  // shown when a check fails. The mask 07777 keeps the set-id and sticky bits, so the mode is four
  // octal digits.
  auto modes = [&] {
    std::string out;
    for (const auto& e : fs::directory_iterator(data)) {
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out += e.path().filename().string() + "=" + mode + " ";
    }
    return out;
  };
  auto count = [](const std::string& log, const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  ::chmod(data.c_str(), 0755);
  // The first run creates the files. The chmod at the end of the loop opens them to 0644, so the
  // second run passes only if the engine tightens files that already exist. The folder stays 0755
  // in both, so each run must warn once.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "a new data folder" : "files an earlier build left 0644");
    ::umask(0);  // the app's mask does not matter
    EngineProcess p(Args());
    ::umask(022);
    ASSERT_TRUE(p.WaitForLog("engine serving", 20s)) << p.Log();
    EXPECT_THAT(GetHealthJson(socket_), HasSubstr("2.0.2"));
    // Taken while the engine runs, so files that exist just while the store is open are looked at
    // too.
    std::string listed = modes();
    EXPECT_THAT(listed, HasSubstr("state.sqlite=0600"));
    for (const auto& e : fs::directory_iterator(data)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      // 077 covers every group and other bit: 0600 gives 0, while 0644 gives 044 and fails.
      EXPECT_EQ(st.st_mode & 077, 0u) << listed;
    }
    EXPECT_EQ(count(p.Log(), "the data folder is open to other users"), 1u) << p.Log();
    EXPECT_THAT(p.Log(), HasSubstr("mode=0755"));
    p.CloseStdin();
    EXPECT_EQ(p.Wait(15s), 0);
    for (const auto& e : fs::directory_iterator(data)) ::chmod(e.path().c_str(), 0644);
  }
  // A folder of the person's alone is not worth a word.
  ::chmod(data.c_str(), 0700);
  EngineProcess quiet(Args());
  ASSERT_TRUE(quiet.WaitForLog("engine serving", 20s)) << quiet.Log();
  EXPECT_THAT(quiet.Log(), Not(HasSubstr("open to other users")));
  quiet.CloseStdin();
  EXPECT_EQ(quiet.Wait(15s), 0);
}

TEST_F(EngineBinary, LargeBodiesInFlightLeaveSmallRequestsThrough) {
  EngineProcess p(Args());
  ASSERT_TRUE(p.WaitForLog("engine serving", 20s)) << p.Log();
  // Five bodies of 64 MiB announced and not sent: four spend the shared budget, the fifth is
  // turned away with an error a Connect client reads.
  const std::string large =
      "POST /ostrel.engine.v1.EngineService/GetHealth HTTP/1.1\r\nHost: engine\r\n"
      "Content-Type: application/json\r\nContent-Length: 67108864\r\n\r\n{";
  // The sockets stay open until the health check has been answered, because closing one would end
  // its request and could give back its share of the budget.
  std::vector<int> held;
  // Each connection sends its headers and one byte of a 67108864 byte body. Four of them announce
  // 4 x 64 MiB = 256 MiB between them.
  for (int i = 0; i < 5; ++i) {
    int fd = Dial(socket_);
    ASSERT_GE(fd, 0);
    ::send(fd, large.data(), large.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::string refused;
  auto end = std::chrono::steady_clock::now() + 20s;
  // Which connection is refused depends on the order the engine takes them in, so all five are
  // polled in turn. A pass with no answer takes about 50 ms, 10 ms for each socket, and passes
  // repeat for up to 20 s.
  while (refused.empty() && std::chrono::steady_clock::now() < end) {
    for (int fd : held) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 10) <= 0) continue;
      char buf[4096];
      // These reads block, so the loop ends when the engine closes the refused connection or a
      // read fails.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) refused.append(buf, n);
      break;
    }
  }
  EXPECT_THAT(refused, HasSubstr("HTTP/1.1 429"));
  EXPECT_THAT(refused, HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(refused, HasSubstr("\"code\":\"resource_exhausted\""));
  // The health check still answers.
  EXPECT_THAT(GetHealthJson(socket_), HasSubstr("{\"version\":\"2.0.2\"}"));
  for (int fd : held) ::close(fd);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(15s), 0);
}

TEST_F(EngineBinary, RequestOpenPastShutdownLimitExitsWithOne) {
  EngineProcess p(Args());
  ASSERT_TRUE(p.WaitForLog("engine serving", 20s));
  // A request whose headers never finish keeps its connection busy through the shut-down.
  int fd = Dial(socket_);
  ASSERT_GE(fd, 0);
  // The text stops after the Host line, without the empty line that would end the headers.
  std::string partial = "POST /ostrel.engine.v1.EngineService/GetHealth HTTP/1.1\r\nHost: e\r\n";
  ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  // The engine has read the bytes (the socket holds none unread): its connection has a request
  // begun, not an idle one that the shut-down would close at once.
  int unread = -1;
  // On a Unix socket SIOCOUTQ tells how many sent bytes the peer has not read yet. The wait is at
  // most about 4000 x 5 ms = 20 s. If the ioctl fails at the first try, unread is still -1 and the
  // assertion below stops the test.
  for (int i = 0; i < 4000 && unread != 0; ++i) {
    if (::ioctl(fd, SIOCOUTQ, &unread) != 0) break;
    if (unread != 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(unread, 0);
  auto start = std::chrono::steady_clock::now();
  p.CloseStdin();
  EXPECT_EQ(p.Wait(20s), 1);
  // Exit code 1 could also come from a quick failure. The lower bound shows that the engine gave
  // the open request time before it gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  EXPECT_THAT(p.Log(), HasSubstr("engine stopped"));
  ::close(fd);
}

TEST_F(EngineBinary, NewerStateStoreRefused) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "data" / "state.sqlite").c_str(), &db), SQLITE_OK);
    // Makes a store one version ahead of this build: if kStoreVersion were 3, user_version would
    // be 4. One sqlite3_exec call runs both statements.
    const std::string sql = "CREATE TABLE conversations (id TEXT); PRAGMA user_version = " +
                            std::to_string(kStoreVersion + 1);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the engine starts, so this connection cannot hold a lock on the file the
    // engine opens.
    sqlite3_close(db);
  }
  EngineProcess p(Args());
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_THAT(p.Log(), HasSubstr("engine stopped"));
  EXPECT_THAT(p.Log(), HasSubstr("open state.sqlite: state.sqlite is of a newer engine, version " +
                                 std::to_string(kStoreVersion + 1)));
  // The refused start leaves no socket behind for an app to connect to.
  EXPECT_FALSE(fs::exists(socket_));
}

}  // namespace
}  // namespace ostrel::engine
