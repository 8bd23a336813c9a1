// A 5 MiB page through the guarded public web client, beside curl on the same page in the same
// run. Both run in a network namespace of the benchmark's own, against openssl s_server on a
// public-looking address with a CA that only the namespace trusts (the set-up of the web tools'
// namespace test). Run as root; the program enters the namespace itself.
//   BM_GuardedGet: GET and read the whole body; peak_over_body is the growth of the peak
//     resident memory during the process's first such GET (before any benchmark, so no memory
//     is kept from earlier ones), over the body's size.
//   BM_Curl: curl's own transfer time (-w %{time_total}), so its process start is not counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "publichttp/client.h"

namespace {

constexpr size_t kBody = 5242880;
constexpr const char* kURL = "https://public.test/big";

size_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size()));
  }
  return 0;
}

size_t GetAll(const ostrel::publichttp::Client& client) {
  auto url = boost::urls::parse_uri(kURL);
  auto got = client.Get(ostrel::base::Context::Background(), *url, {});
  if (!got) return 0;
  std::string body;
  body.reserve(kBody + 1);  // as the page fetcher does from the stated length
  while (true) {
    auto n = got->body->ReadSome(body);
    if (!n || *n == 0) break;
  }
  return body.size();
}

double first_peak_over_body = 0;

// The peak resident memory, reset, then the process's first GET.
void MeasureFirstPeak() {
  ostrel::publichttp::Client client;
  std::ofstream("/proc/self/clear_refs") << "5";
  size_t before = StatusKiB("VmRSS:");
  size_t got = GetAll(client);
  size_t peak = StatusKiB("VmHWM:");
  if (got == kBody && peak > before) {
    first_peak_over_body = static_cast<double>(peak - before) * 1024 / kBody;
  }
}

void BM_GuardedGet(benchmark::State& state) {
  ostrel::publichttp::Client client;
  for (auto _ : state) {
    if (GetAll(client) != kBody) state.SkipWithError("the page did not come whole");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
  state.counters["peak_over_body"] = first_peak_over_body;
}
BENCHMARK(BM_GuardedGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Curl(benchmark::State& state) {
  std::string cmd = std::string("curl -s -o /dev/null --noproxy '*' -w '%{time_total}' ") + kURL;
  for (auto _ : state) {
    double seconds = 0;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr || fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("curl did not run");
    if (p) pclose(p);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("OSTREL_WEB_NAMESPACE_DIR") == nullptr) {
    if (geteuid() != 0) {
      std::fprintf(stderr, "web_fetch_bench needs root for its network namespace\n");
      return 1;
    }
    char dir[] = "/tmp/web-fetch-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    char* self = realpath("/proc/self/exe", nullptr);
    std::string cmd = "unshare -n -m -- sh " OSTREL_SOURCE_DIR
                      "/src/engine/chat/testdata/web_namespace.sh " +
                      std::string(dir) + " " + self;
    std::free(self);
    for (int i = 1; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
    int rc = std::system(cmd.c_str());
    std::system(("rm -rf " + std::string(dir)).c_str());
    return rc == 0 ? 0 : 1;
  }
  MeasureFirstPeak();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
