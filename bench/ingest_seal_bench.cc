// Seal and Open of a Vectors record of about 50 MB, beside bare zlib and OpenSSL AES-256-GCM on
// the same JSON bytes (gzip at the default level, one seal per 6 MiB piece; gunzip and open).
// Run one benchmark a process (--benchmark_filter) to read its peak RSS.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "ingest/embed.h"
#include "ingest/keys.h"
#include "ingest/records.h"
#include "ingest/sealed.h"

namespace {

using namespace ostrel::ingest;

// Builds one repeatable record of random vectors and times sealing and opening it, then the same
// kind of work done directly with zlib and OpenSSL on the record's JSON. Record, At and Json are
// made once on first use and shared. Each benchmark prepares its inputs first, then reads RssMB,
// then runs its loop, and Report sets that reading beside the peak of the process.
const Vectors& Record() {
  static const Vectors* v = [] {
    auto* r = new Vectors;
    std::mt19937 rng(9);
    std::normal_distribution<float> normal;
    // 12,200 chunks of 1024 values: 50 MB of vectors.
    r->page_count = 1220;
    for (int p = 0; p < 1220; ++p) {
      // The hash comes from the page number, so the pages carry different hashes.
      VectorPage page{.number = p, .text_hash = Hash(std::to_string(p))};
      for (int c = 0; c < 10; ++c) {
        std::vector<float> x(1024);
        for (float& f : x) f = normal(rng);
        page.chunks.push_back({EncodeVector(Normalized(x))});
      }
      r->pages.push_back(std::move(page));
    }
    return r;
  }();
  return *v;
}

const Address& At() {
  static const Address a = VectorsAddress("0f8fad5b-d9cb-469f-a165-70867728950e", Hash("file"));
  return a;
}

// Resident memory now, in MB.
double RssMB() {
  long pages = 0, resident = 0;
  // The second number in statm is the resident set in pages; the first is read only to get to it.
  // A file that cannot be opened or parsed gives 0.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  // Pages are counted as 4096 bytes: 25,600 resident pages give 100.
  return resident * 4096 / 1048576.0;
}

double PeakRssMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB. It is the highest value of the process's whole life and does not
  // fall when memory is freed.
  return u.ru_maxrss / 1024.0;
}

// The peak, and what was resident before the measured work began (the record and its inputs).
void Report(benchmark::State& state, double before) {
  state.counters["peak_rss_MB"] = PeakRssMB();
  state.counters["before_MB"] = before;
  // Raw float bytes, 4 for each of 1024 values: 12,200 chunks give 49.97. This is in units of 10^6
  // bytes, while the other two counters divide by 1024 twice.
  state.counters["record_MB"] = 1220 * 10 * 4096 / 1e6;
}

void BM_Seal(benchmark::State& state) {
  // Called for its effect: the record must exist before the memory reading and the timed loop.
  Record();
  double before = RssMB();
  for (auto _ : state) {
    auto parts = Seal(At(), Record());
    if (!parts) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(parts);
  }
  Report(state, before);
}
// With a fixed count the library does not rerun the function, setup included, to find a suitable
// number of iterations.
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Open(benchmark::State& state) {
  // std::less<> lets find take a string_view without building a std::string key.
  std::map<std::string, std::string, std::less<>> store;
  auto parts = Seal(At(), Record());
  if (!parts) {
    state.SkipWithError("seal failed");
    return;
  }
  for (Part& p : *parts) store[p.id] = std::move(p.data);
  double before = RssMB();
  // An id that is not in the store yields a default Got. The lambda refers to store, which must
  // outlive it.
  Getter get = [&](std::string_view id) {
    auto it = store.find(id);
    return it == store.end() ? Got{} : Got{.data = it->second, .found = true};
  };
  for (auto _ : state) {
    Vectors v;
    Opened o = Open(At(), get, &v);
    if (o.error || !o.found) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(v);
  }
  Report(state, before);
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::string& Json() {
  // The added newline is part of the size that BM_BaselineAesGcmGunzip uses for its output buffer.
  static const std::string* j = new std::string(ostrel::json::Marshal(Record()).value() + "\n");
  return *j;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 asks for the largest window, and the added 16 for a gzip header and trailer instead of
  // zlib's.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is asked after the init, so it knows the wrapper and settings. With that much
  // room a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = data.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Handles both directions in one call. Sealed data is the ciphertext followed by a 16-byte tag, so
// 100 bytes seal to 116 and open to 100 again. The key must be 32 bytes and the nonce 12, the
// default length for GCM; input to open must hold at least the tag.
std::string Gcm(bool seal, std::string_view key, std::string_view nonce, std::string_view in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(nonce.data()), seal ? 1 : 0);
  std::string out(in.size() + 16, '\0');
  int n = 0;
  EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), in.size() - (seal ? 0 : 16));
  // EVP_CipherFinal_ex checks the tag when decrypting, so the expected one must be set before it.
  if (!seal) {
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(in.data() + in.size() - 16));
  }
  int m = 0;
  EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  // When encrypting, the tag exists only after the final call.
  if (seal) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n + m);
  out.resize(n + m + (seal ? 16 : 0));
  EVP_CIPHER_CTX_free(c);
  return out;
}

void BM_BaselineGzipAesGcm(benchmark::State& state) {
  const std::string& json = Json();
  double before = RssMB();
  std::string key(32, 'k'), nonce(12, 'n');
  for (auto _ : state) {
    std::string gz = Gzip(json);
    std::vector<std::string> parts;
    // substr stops at the end of gz, so the last piece may be shorter than kPartBytes.
    for (size_t at = 0; at < gz.size(); at += kPartBytes) {
      parts.push_back(Gcm(true, key, nonce, std::string_view(gz).substr(at, kPartBytes)));
    }
    benchmark::DoNotOptimize(parts);
  }
  Report(state, before);
}
BENCHMARK(BM_BaselineGzipAesGcm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BaselineAesGcmGunzip(benchmark::State& state) {
  std::string key(32, 'k'), nonce(12, 'n');
  std::string gz = Gzip(Json());
  std::vector<std::string> sealed;
  for (size_t at = 0; at < gz.size(); at += kPartBytes) {
    sealed.push_back(Gcm(true, key, nonce, std::string_view(gz).substr(at, kPartBytes)));
  }
  double before = RssMB();
  for (auto _ : state) {
    std::string joined;
    // The pieces are joined in the order they were cut, which restores the one gzip stream that
    // inflate needs.
    for (const std::string& s : sealed) joined += Gcm(false, key, nonce, s);
    // The unpacked size is known beforehand, so one inflate call with Z_FINISH is enough.
    std::string out(Json().size(), '\0');
    uLongf n = out.size();
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    z.next_in = reinterpret_cast<Bytef*>(joined.data());
    z.avail_in = joined.size();
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = n;
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    benchmark::DoNotOptimize(out);
  }
  Report(state, before);
}
BENCHMARK(BM_BaselineAesGcmGunzip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
