// The web tools against HTTPS servers in a network namespace of the test's own: every address
// that is not a public web page is refused before any connection, redirects are checked, a name
// that changes its address between lookups is dialled only where it was checked, and the proxy
// variables are ignored. The namespace half runs in a child made by unshare.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/chat/chat_fixture_test.h"
#include "http/client.h"

namespace ostrel::engine::chat {
namespace {

namespace fs = std::filesystem;
using testing::AppStream;
using testing::ChatTest;
using testing::Question;

constexpr std::string_view kRejected =
    R"({"error":"This address is not a public web page. Do not retry this address."})";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WebNamespaceTest, GuardedFetchesInANetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  char dir[] = "/tmp/web-namespace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = "unshare -n -m -- sh " OSTREL_SOURCE_DIR
                    "/src/engine/chat/testdata/web_namespace.sh " +
                    std::string(dir) + " " + self +
                    " --gtest_also_run_disabled_tests"
                    " --gtest_filter='*DISABLED_WebFetchesInANetworkNamespace*' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  fs::remove_all(dir);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the model read back from one web_fetch call, and the step's failure code.
struct Outcome {
  std::string code;
  std::string content;
};

class WebNamespace : public ChatTest {
 protected:
  Outcome Fetch(const std::string& url) {
    model_.SetScript({.expressions = {},
                      .calls = {{"web_fetch", nlohmann::json{{"url", url}}.dump()}},
                      .answer = "Done."});
    size_t before = cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete").size();
    AppStream app;
    EXPECT_TRUE(Send(Question("Please read " + url + " for me"), app)) << url;
    EXPECT_FALSE(app.WaitFor(v1::SendMessageResponse::kFinished).finished().failed()) << url;
    Outcome o;
    for (const auto& e : app.events()) {
      if (e.has_step() && e.step().stage() == "reading_web" && e.step().done()) {
        o.code = e.step().failure_code();
      }
    }
    auto received = cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete");
    for (size_t i = before; i < received.size(); ++i) {
      v2::CompleteRequest req;
      if (received[i].body.size() < 5 || !req.ParseFromString(received[i].body.substr(5))) continue;
      for (const auto& m : req.messages()) {
        if (m.role() == v2::ROLE_TOOL) o.content = m.content();
      }
    }
    return o;
  }
};

TEST_F(WebNamespace, DISABLED_WebFetchesInANetworkNamespace) {
  const char* dir_env = std::getenv("OSTREL_WEB_NAMESPACE_DIR");
  ASSERT_NE(dir_env, nullptr);
  fs::path dir(dir_env);

  // The public page is read: the namespace, the CA and the responder work.
  Outcome page = Fetch("https://public.test/page");
  EXPECT_EQ(page.code, "");
  EXPECT_NE(page.content.find("The public page."), std::string::npos) << page.content;

  for (const char* url :
       {"https://10.0.0.5/page", "https://172.16.0.1/page", "https://192.168.1.1/page",
        "https://[fd00::1]/page", "https://127.0.0.1/page", "https://[::1]/page",
        "https://localhost/page", "https://2130706433/page", "https://0x7f.1/page",
        "https://169.254.169.254/page", "https://[fe80::1]/page", "https://[::ffff:127.0.0.1]/page",
        "https://[64:ff9b::7f00:1]/page", "https://[2002:7f00:1::1]/page",
        // a name with private addresses only
        "https://private.test/page",
        // public when robots.txt is read, loopback at the page's lookup
        "https://rebind.test/page",
        // redirects that pass the check and meet the dial guard
        "https://public.test/to-private", "https://public.test/to-private-name",
        // redirects that the check stops
        "https://public.test/to-http", "https://public.test/to-port",
        "https://public.test/to-userinfo"}) {
    Outcome o = Fetch(url);
    EXPECT_EQ(o.code, "rejected_destination") << url;
    EXPECT_EQ(o.content, kRejected) << url;
  }
  // The first public address is the one dialled; one that fails is not replaced by the next.
  Outcome mixed = Fetch("https://mixed.test/page");
  EXPECT_EQ(mixed.code, "");
  EXPECT_NE(mixed.content.find("The public page."), std::string::npos) << mixed.content;
  size_t served_before = Count(ReadFile(dir / "public.log"), "FILE:");
  Outcome dead = Fetch("https://dead.test/page");
  EXPECT_EQ(dead.code, "robots_disallowed");  // robots.txt could not be reached
  EXPECT_EQ(Count(ReadFile(dir / "public.log"), "FILE:"), served_before);

  Outcome chain = Fetch("https://public.test/r1");
  EXPECT_EQ(chain.code, "unavailable");
  EXPECT_EQ(chain.content, R"({"error":"The site did not answer. Do not retry this address."})");

  // No refused address saw a connection: their servers logged nothing past their start.
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("trap-")) continue;
    std::istringstream log(ReadFile(entry.path()));
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(line == "ACCEPT" || line == "Using default temp DH parameters")
          << name << ": " << line;
    }
  }
  // The public server gave robots.txt and the pages asked for, never what lay past a refusal.
  std::string served = ReadFile(dir / "public.log");
  EXPECT_NE(served.find("FILE:robots.txt"), std::string::npos) << served;
  EXPECT_NE(served.find("FILE:r3"), std::string::npos) << served;
  EXPECT_EQ(served.find("FILE:r4"), std::string::npos) << served;
  // The rebinding name was looked up twice, once for robots.txt and once for the page, and
  // libcurl never looked it up itself.
  std::string lookups = ReadFile(dir / "dns.log");
  EXPECT_EQ(Count(lookups, "rebind.test A "), 2u) << lookups;

  // The proxy variables pointed at tinyproxy all along; it saw none of the web tools' requests.
  std::string proxy_log = ReadFile(dir / "tinyproxy.log");
  EXPECT_EQ(proxy_log.find("CONNECT"), std::string::npos) << proxy_log;
  // A client that honours the variables goes through it, so the log would have shown them.
  http::Client plain;
  auto through = plain.Do(ctx_, {.url = "https://public.test/page"});
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_NE(ReadFile(dir / "tinyproxy.log").find("CONNECT"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::engine::chat
