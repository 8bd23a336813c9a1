// DecodeText of 64 MiB of Windows-1252 and of UTF-16 text, beside ICU's ucnv_convert of the
// same bytes into UTF-8.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <random>
#include <string>

#include "ingest/decode_text.h"

namespace {

// Mostly ASCII prose with accented letters, as Western text files are.
const std::string& Cp1252() {
  // Built on first use and never freed, so the two Cp1252 benchmarks share one buffer and building
  // it stays outside their timed loops.
  static const std::string* s = [] {
    auto* t = new std::string;
    std::mt19937 rng(5);
    // "Stra\xDF" and "e " are one entry in two literals: a hex escape takes every hex digit after
    // it, so "\xDFe" would be read as one oversized escape. The 7 in the loop below must match the
    // number of entries.
    const char* words[] = {"fattura ",
                           "caff\xE8 ",
                           "citt\xE0 ",
                           "\x80 12,50 ",
                           "Stra\xDF"
                           "e ",
                           "na\xEFve\n",
                           "\x93quoted\x94 "};
    while (t->size() < (64u << 20)) *t += words[rng() % 7];
    return t;
  }();
  return *s;
}

const std::string& Utf16() {
  static const std::string* s = [] {
    // FF FE is the little-endian byte order mark, by which ICU's "UTF-16" converter picks the byte
    // order. The units below are copied as they lie in memory.
    auto* t = new std::string("\xFF\xFE");
    std::u16string text = u"fattura caffè città € 12,50 Straße 漢字 naïve \U00020001\n";
    // Whole copies of the text are appended, so no surrogate pair is cut at the end.
    while (t->size() < (64u << 20)) {
      t->append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    }
    return t;
  }();
  return *s;
}

void Decode(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    auto text = ostrel::ingest::DecodeText(data);
    if (!text) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

// As a caller that needs a new text does it: measure, then convert into a string of that size.
void Icu(benchmark::State& state, const std::string& data, const char* from) {
  for (auto _ : state) {
    UErrorCode err = U_ZERO_ERROR;
    // With no target buffer, ucnv_convert returns the length needed and sets
    // U_BUFFER_OVERFLOW_ERROR, so here that code means success.
    int32_t n = ucnv_convert("UTF-8", from, nullptr, 0, data.data(),
                             static_cast<int32_t>(data.size()), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR) state.SkipWithError("ucnv_convert did not measure");
    std::string out(n, '\0');
    // ICU calls return at once if err already holds a failure, so the expected overflow must be
    // cleared first.
    err = U_ZERO_ERROR;
    ucnv_convert("UTF-8", from, out.data(), n, data.data(), static_cast<int32_t>(data.size()),
                 &err);
    // The buffer has no room for a terminating NUL, which ICU reports as a warning; U_FAILURE is
    // true for errors only.
    if (U_FAILURE(err)) state.SkipWithError("ucnv_convert failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_DecodeTextCp1252(benchmark::State& state) { Decode(state, Cp1252()); }
void BM_BaselineIcuCp1252(benchmark::State& state) { Icu(state, Cp1252(), "windows-1252"); }
void BM_DecodeTextUtf16(benchmark::State& state) { Decode(state, Utf16()); }
void BM_BaselineIcuUtf16(benchmark::State& state) { Icu(state, Utf16(), "UTF-16"); }
BENCHMARK(BM_DecodeTextCp1252)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineIcuCp1252)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTextUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineIcuUtf16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
