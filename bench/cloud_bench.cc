// The cloud adapters' hot paths, each beside a baseline in the same run.
//   Upload/64MiB: UploadDatasetFile of a 64 MiB file to a loopback gateway (busboy in node,
//     which hashes and drops the bytes); counters MiB_per_s and peak_growth_MiB (the process's
//     resident high-water mark over the call). Baseline: `curl -F` sending the same file to the
//     same gateway.
//   Complete/50000: a completion of 50,000 streamed text events from the scripted cloud;
//     counter cpu_ns_per_token (the calling thread's CPU time). Baseline: the same envelopes
//     parsed bare with the protobuf runtime.
//   ConvertFile/N: a ConvertFile stream of N pages; counters pages_per_s and peak_growth_MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/convert.h"
#include "cloud/inference.h"
#include "cloud/transfer.h"
#include "fakecloud/fake_cloud.h"
#include "fakecloud/v2_cloud.h"
#include "llm/model.h"
#include "ostrel/v2/inference_service.connect.h"
#include "resident.h"

// Runs benchmarks in pairs: a client call in one, a bare equivalent over the same payload in the
// other, with page conversion alone having no pair. Uploads go to a Node child process that a
// Gateway object owns, while completions and conversions talk to a scripted cloud set up in the
// benchmark function. Payloads and servers are built before the timed loop, so the loop holds
// little besides the call and its measurements. Failed calls mark the run as skipped with an
// error.
extern char** environ;

namespace {

using namespace ostrel;

constexpr char kOrg[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Answers with a constant, so a benchmark never spends time obtaining a token.
class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

cloud::Client MakeClient(const std::string& api) {
  return *cloud::New(cloud::Options{.api = api, .credentials = std::make_shared<FixedToken>()});
}

cloud::Organization Org() {
  return [](const base::Context&) -> base::Result<std::string> { return std::string(kOrg); };
}

using bench::ResetResidentPeak;
using bench::StatusBytes;

// Counts time spent on the calling thread alone, so two readings can be subtracted only if both
// were taken on the same thread. A reading of 2 s and 500 ns gives 2000000500.
double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

// The busboy gateway of the peers as a child process.
class Gateway {
 public:
  // Returns only after the child has printed its first line, a JSON object with its port, so url()
  // is usable as soon as construction ends.
  Gateway() {
    int in[2], out[2];
    (void)pipe2(in, O_CLOEXEC);
    (void)pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on descriptors 0 and 1 do not inherit O_CLOEXEC, so they survive the exec
    // while the four original pipe ends close in the child. Without the flag the child would hold
    // a write end of its own stdin and never see it end.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = OSTREL_SOURCE_DIR "/test/peers/cloud/upload_peer.mjs";
    std::string node = NODE;
    char* argv[] = {node.data(), script.data(), nullptr};
    posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. If it kept out[1], a read of stdout_ would block forever
    // after the child exits instead of reporting end of file.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    port_ = nlohmann::json::parse(Line()).at("port").get<int>();
  }
  ~Gateway() {
    // Closing stdin_ comes first because it gives the child end of file on its input; waitpid then
    // blocks until the child exits and reaps it.
    close(stdin_);
    int status;
    waitpid(pid_, &status, 0);
    close(stdout_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One line of the gateway's output.
  std::string Line() {
    // A read may return part of a line or several lines. Whatever follows the newline stays in
    // buffer_, so after a chunk of "a\nb\n" the first call returns "a" and the second returns "b"
    // without reading. End of file or a read error returns an empty string.
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    size_t nl = buffer_.find('\n');
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, port_ = 0;
  std::string buffer_;
};

constexpr uint64_t kUploadBytes = 64ull << 20;
constexpr char kDataset[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The file is written on the first call in a process and its path reused afterwards. Both upload
// benchmarks call this before their loops, so writing it is never timed.
const std::string& UploadFile() {
  static const std::string path = [] {
    std::string p = "/tmp/ostrel_cloud_bench_upload.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The bytes start 7, 138, 13 and repeat every 256, because 131 is odd and the cast keeps the
    // low eight bits. The 1 MiB block is then written 64 times.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (uint64_t i = 0; i < kUploadBytes / block.size(); ++i)
      out.write(block.data(), block.size());
    return p;
  }();
  return path;
}

void BM_Upload(benchmark::State& state) {
  Gateway gateway;
  cloud::Client client = MakeClient(gateway.url());
  auto file = cloud::OpenFileAt(UploadFile());
  int64_t growth = 0;
  for (auto _ : state) {
    // The order matters: take the current resident size, reset the high-water mark, then make the
    // call. The mark read afterwards minus this value is the growth due to the call, and the
    // largest over the iterations is reported. The gateway's memory is not in it, since that is
    // another process.
    int64_t before = StatusBytes("VmRSS:");
    ResetResidentPeak();
    auto asset =
        cloud::UploadDatasetFile(base::Context::Background(), client, kDataset, "upload.bin",
                                 "application/octet-stream", **file, kUploadBytes, "bench-key");
    growth = std::max(growth, StatusBytes("VmHWM:") - before);
    if (!asset) state.SkipWithError(asset.error().Message().c_str());
    // Takes one line of gateway output per upload, so the next iteration does not start until this
    // one's line has arrived. The curl baseline does the same, which keeps the two comparable.
    gateway.Line();
  }
  // kIsRate divides the total by elapsed time, which UseRealTime makes wall-clock time: 10
  // iterations in 2 s give 640 / 2 = 320 MiB/s.
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(kUploadBytes >> 20) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
}
BENCHMARK(BM_Upload)->Name("Upload/64MiB")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadCurlBaseline(benchmark::State& state) {
  Gateway gateway;
  std::string command = std::string(CURL) + " -s -o /dev/null -F file=@" + UploadFile() + " " +
                        gateway.url() + "/v1/datasets/" + kDataset + "/files";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    gateway.Line();
  }
  state.counters["MiB_per_s"] = benchmark::Counter(
      static_cast<double>(kUploadBytes >> 20) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UploadCurlBaseline)
    ->Name("Upload/64MiB/baseline_curl_F")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kTokens = 50'000;

// Yields kTokens text events and then one that carries the whole message and no text, 50,001 in
// all. The per-token counters divide by kTokens, so the cost of the last event is spread over the
// others.
std::vector<v2::CompleteResponse> TokenEvents() {
  std::vector<v2::CompleteResponse> events;
  for (int i = 0; i < kTokens; ++i) {
    v2::CompleteResponse r;
    r.set_text(i % 7 == 0 ? " the" : " word");
    events.push_back(std::move(r));
  }
  v2::CompleteResponse final;
  final.mutable_message()->set_role(v2::ROLE_ASSISTANT);
  final.mutable_message()->set_content("done");
  events.push_back(std::move(final));
  return events;
}

void BM_Complete(benchmark::State& state) {
  fakecloud::V2Cloud v2cloud;
  class Inference : public v2::InferenceServiceHandler {
   public:
    base::Status Complete(const base::Context&, const v2::CompleteRequest&,
                          rpc::ServerStream<v2::CompleteResponse>& stream) override {
      for (const auto& e : events) {
        if (auto s = stream.Send(e); !s) return s;
      }
      return {};
    }
    // Built once with the handler, so each request replays the same list and a failed Send ends
    // the stream early. The handler is declared before the cloud and therefore outlives it.
    std::vector<v2::CompleteResponse> events = TokenEvents();
  } inference;
  fakecloud::FakeCloud cloud;
  v2::Register(cloud.rpc(), inference);
  (void)cloud.Start();
  cloud::Client client = MakeClient(cloud.url());
  auto completer = cloud::Completer(client, Org(), "", false);
  std::vector<llm::Message> messages = {{"user", "hi"}};
  size_t watched = 0;
  // The lambda writes to watched by reference, so watched must outlive every use of ctx. It keeps
  // just the size of the latest text it was given.
  auto ctx = llm::WithContentWatch(base::Context::Background(),
                                   [&](std::string_view text) { watched = text.size(); });
  double cpu = 0;
  for (auto _ : state) {
    double start = ThreadCpuNs();
    auto answer = completer->Complete(ctx, messages, {}, {});
    cpu += ThreadCpuNs() - start;
    if (!answer) state.SkipWithError(answer.error().Message().c_str());
  }
  benchmark::DoNotOptimize(watched);
  // Averages over iterations, then tokens: 100 ms of CPU over 2 iterations is 1e8 / 2 / 50,000 =
  // 1000 ns per token.
  state.counters["cpu_ns_per_token"] = cpu / state.iterations() / kTokens;
}
BENCHMARK(BM_Complete)->Name("Complete/50000")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same events as Connect envelopes (a flag byte and a 4-byte length before each message),
// parsed bare.
void BM_CompleteBaseline(benchmark::State& state) {
  std::string wire;
  for (const auto& e : TokenEvents()) {
    std::string m = e.SerializeAsString();
    wire += '\0';
    uint32_t n = static_cast<uint32_t>(m.size());
    // Writes the length with its high byte first, as the reading loop expects: 300 becomes 00 00
    // 01 2c.
    for (int shift = 24; shift >= 0; shift -= 8) wire += static_cast<char>((n >> shift) & 0xff);
    wire += m;
  }
  double cpu = 0;
  for (auto _ : state) {
    double start = ThreadCpuNs();
    v2::CompleteResponse event;
    std::string text;
    // Needs a full 5-byte header to go on, and stops when at reaches the end of the buffer.
    for (size_t at = 0; at + 5 <= wire.size();) {
      uint32_t n = 0;
      // The cast to unsigned char matters: a byte above 0x7f in a signed char would sign-extend
      // and corrupt the length.
      for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<unsigned char>(wire[at + i]);
      event.ParseFromArray(wire.data() + at + 5, static_cast<int>(n));
      // The closing event has no text set, so it is parsed but adds nothing.
      if (event.has_text()) text += event.text();
      at += 5 + n;
    }
    benchmark::DoNotOptimize(text);
    cpu += ThreadCpuNs() - start;
  }
  state.counters["cpu_ns_per_token"] = cpu / state.iterations() / kTokens;
}
BENCHMARK(BM_CompleteBaseline)
    ->Name("Complete/50000/baseline_bare_parse")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ConvertFile(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  fakecloud::V2Cloud v2cloud;
  std::vector<v2::ConvertFileResponse> events;
  v2::ConvertFileResponse count;
  // The page count goes first in the stream, followed by one event per page, so 500 pages make 501
  // events.
  count.set_page_count(pages);
  events.push_back(count);
  for (int i = 0; i < pages; ++i) {
    v2::ConvertFileResponse p;
    p.mutable_page()->set_index(i);
    // Each page is 2,000 copies of one letter, cycling from a to z, so page 26 is all "a" again.
    p.mutable_page()->set_markdown(std::string(2000, 'a' + i % 26));
    p.mutable_page()->set_source(v2::PAGE_SOURCE_TEXT);
    events.push_back(std::move(p));
  }
  v2cloud.ingest.convert_file.Events(std::move(events));
  fakecloud::FakeCloud cloud;
  v2cloud.Register(cloud.rpc());
  (void)cloud.Start();
  cloud::Client client = MakeClient(cloud.url());
  cloud::Converter converter(client, Org());
  int64_t growth = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    int64_t before = StatusBytes("VmRSS:");
    ResetResidentPeak();
    // The callback only adds up sizes and keeps no page, so retained pages in the benchmark itself
    // do not inflate the peak.
    cloud::Conversion done = converter.Convert(
        base::Context::Background(), "application/pdf", "%PDF", {},
        [&](int, const ingest::DocumentPage& page) { bytes += page.markdown.size(); });
    growth = std::max(growth, StatusBytes("VmHWM:") - before);
    if (!done.status) state.SkipWithError(done.status.error().Message().c_str());
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["pages_per_s"] = benchmark::Counter(
      static_cast<double>(pages) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
}
// With two sizes, peak_growth_MiB can be compared as the page count quadruples, which shows
// whether memory follows the length of the stream.
BENCHMARK(BM_ConvertFile)
    ->Name("ConvertFile")
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
