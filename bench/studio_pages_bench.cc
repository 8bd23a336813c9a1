// Walking 100,000 annotations (1,000 pages of 100 polygons of 20 vertices) through AllPages and
// the generated DatasetServiceClient of the cloud client, against the scripted cloud on
// loopback, beside the floor: the same requests sent with bare libcurl on one handle and parsed
// with the protobuf runtime, in the same run. The scripted cloud runs in a child process so
// that the heap counted is the client's alone.
//   Walk/<pages>:          AllPages over the generated client, every annotation kept.
//   CurlFloor/<pages>:     bare libcurl and ParseFromString, every annotation kept.
//   WalkKeepingNone/1000:  AllPages over 1,000 pages, keeping no annotation.
// Counters: pages_per_s, peak_heap_mb (above the iteration's start), heap_bytes_per_annotation.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent_alloc.h"
#include "base/context.h"
#include "cloud/client.h"
#include "cloud/pages.h"
#include "cloud_child.h"
#include "fakecloud/fake_cloud.h"
#include "ostrel/v1/dataset_service.connect.h"

namespace {

using namespace ostrel;

constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr int kPerPage = 100;
constexpr int kVertices = 20;

// The asset id names the number of pages of the walk.
std::string AssetWithPages(int pages) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", pages);
  return id;
}

// The scripted cloud's answer: page `n` of the walk, with the cursor of the next one.
class Annotations : public v1::DatasetServiceHandler {
 public:
  Annotations() {
    for (int i = 0; i < kPerPage; ++i) {
      v1::Annotation* a = page_.add_annotations();
      a->set_asset_id(AssetWithPages(0));
      a->set_label_id("00000000-0000-4000-8000-000000000007");
      a->set_source(v1::ANNOTATION_SOURCE_AI);
      a->set_confidence(0.5f + i / 1000.0f);
      auto* points = a->mutable_polygon()->mutable_points();
      for (int v = 0; v < kVertices; ++v) {
        points->Add(100.5f + v * 3.25f + i);
        points->Add(200.25f + v * 1.5f);
      }
    }
  }

  base::Result<v1::ListAnnotationsResponse> ListAnnotations(
      const base::Context&, const v1::ListAnnotationsRequest& req) override {
    int pages = std::stoi(req.asset_id().substr(24));
    int n = req.pagination().cursor().empty() ? 0 : std::stoi(req.pagination().cursor().substr(1));
    v1::ListAnnotationsResponse resp = page_;
    for (int i = 0; i < kPerPage; ++i) {
      resp.mutable_annotations(i)->set_id("a-" + std::to_string(n) + "-" + std::to_string(i));
    }
    if (n + 1 < pages) resp.mutable_pagination()->set_next_cursor("p" + std::to_string(n + 1));
    return resp;
  }

 private:
  v1::ListAnnotationsResponse page_;
};

std::string g_url;

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "bench-token"; }
};

void Report(benchmark::State& state, int pages, double seconds, size_t peak, size_t kept) {
  state.counters["pages_per_s"] = pages / seconds;
  state.counters["peak_heap_mb"] = peak / 1e6;
  if (kept > 0) state.counters["heap_bytes_per_annotation"] = static_cast<double>(peak) / kept;
}

// AllPages over the generated client; `keep` false drops each page's annotations.
void WalkPages(benchmark::State& state, bool keep) {
  const int pages = static_cast<int>(state.range(0));
  const std::string asset = AssetWithPages(pages);
  auto client = cloud::New({.api = g_url, .credentials = std::make_shared<FixedToken>()});
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  auto datasets = client->Datasets();
  auto ctx = cloud::WithOrganization(base::Context::Background(), kOrg);
  for (auto _ : state) {
    bench::ResetPeak();
    const size_t before = bench::LiveBytes();
    size_t seen = 0;
    auto start = std::chrono::steady_clock::now();
    auto all = cloud::AllPages<v1::Annotation>(
        0, [&](const v1::PaginationRequest& page) -> base::Result<cloud::Page<v1::Annotation>> {
          v1::ListAnnotationsRequest req;
          req.set_asset_id(asset);
          *req.mutable_pagination() = page;
          auto resp = datasets.ListAnnotations(ctx, req);
          if (!resp) return base::Fail(resp.error());
          seen += resp->annotations_size();
          if (!keep) return cloud::Page<v1::Annotation>{{}, resp->pagination()};
          return cloud::Page<v1::Annotation>::Take(resp->mutable_annotations(), resp->pagination());
        });
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!all || seen != static_cast<size_t>(pages) * kPerPage || all->size() != (keep ? seen : 0)) {
      state.SkipWithError("the walk did not gather every annotation");
      return;
    }
    Report(state, pages, seconds, bench::PeakBytes() - before, all->size());
    benchmark::DoNotOptimize(all->data());
  }
}

void BM_Walk(benchmark::State& state) { WalkPages(state, true); }
void BM_WalkKeepingNone(benchmark::State& state) { WalkPages(state, false); }

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The floor: one libcurl handle (its connection reused), the same headers and gzip accepted as
// the engine's client asks, the answer parsed with ParseFromString.
void BM_CurlFloor(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string asset = AssetWithPages(pages);
  const std::string url = g_url + "/ostrel.v1.DatasetService/ListAnnotations";
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/proto", "Connect-Protocol-Version: 1",
                           "Authorization: Bearer bench-token",
                           "Ostrel-Organization: 6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    headers = curl_slist_append(headers, line);
  }
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    bench::ResetPeak();
    const size_t before = bench::LiveBytes();
    std::vector<v1::Annotation> all;
    auto start = std::chrono::steady_clock::now();
    v1::ListAnnotationsRequest req;
    req.set_asset_id(asset);
    req.mutable_pagination()->set_limit(cloud::kPageSize);
    bool failed = false;
    while (true) {
      std::string payload = req.SerializeAsString();
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
      body.clear();
      long status = 0;
      if (curl_easy_perform(h) != CURLE_OK ||
          curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
        failed = true;
        break;
      }
      v1::ListAnnotationsResponse resp;
      if (!resp.ParseFromString(body)) {
        failed = true;
        break;
      }
      for (auto& a : *resp.mutable_annotations()) all.push_back(std::move(a));
      if (resp.pagination().next_cursor().empty()) break;
      req.mutable_pagination()->set_cursor(resp.pagination().next_cursor());
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed || all.size() != static_cast<size_t>(pages) * kPerPage) {
      state.SkipWithError("the floor did not gather every annotation");
      break;
    }
    Report(state, pages, seconds, bench::PeakBytes() - before, all.size());
    benchmark::DoNotOptimize(all.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

BENCHMARK(BM_Walk)->Arg(250)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlFloor)->Arg(250)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkKeepingNone)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int keep_alive = -1;
  g_url = bench::StartCloudChild(
      [](fakecloud::FakeCloud& cloud) {
        static Annotations annotations;
        v1::Register(cloud.rpc(), annotations);
      },
      &keep_alive);
  if (g_url.empty()) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(keep_alive);
  return 0;
}
