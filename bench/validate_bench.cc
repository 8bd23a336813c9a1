// The request validator on a request of many items, beside two floors measured in the same run:
// encoding the same request, and reading every field of it through reflection (what any
// descriptor-driven checker must at least do).
#include <benchmark/benchmark.h>
#include <google/protobuf/reflection.h>

#include <string>

#include "validate/validator.h"
#include "validatetest/cases.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vt = ostrel::validatetest;

vt::Batch MakeBatch(int n) {
  vt::Batch b;
  b.set_organization_id("0f8fad5b-d9cb-469f-a165-70867728950e");
  for (int i = 0; i < n; ++i) {
    vt::BatchItem* item = b.add_items();
    char id[40];
    std::snprintf(id, sizeof id, "6ba7b810-9dad-11d1-80b4-%012x", i);
    item->set_id(id);
    item->set_name("item number " + std::to_string(i));
    item->set_rank(i % 1000);
    item->set_color(vt::COLOR_GREEN);
    item->add_tags("alpha");
    item->add_tags("beta");
  }
  return b;
}

void BM_Validate(benchmark::State& state) {
  ostrel::validate::Validator validator;
  vt::Batch batch = MakeBatch(static_cast<int>(state.range(0)));
  if (!validator.Validate(batch)) state.SkipWithError("the batch should be valid");
  for (auto _ : state) {
    auto status = validator.Validate(batch);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Validate)->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oN);

// A refused request: every item breaks two rules, so every violation is built.
void BM_ValidateAllInvalid(benchmark::State& state) {
  ostrel::validate::Validator validator;
  vt::Batch batch = MakeBatch(static_cast<int>(state.range(0)));
  for (vt::BatchItem& item : *batch.mutable_items()) {
    item.set_id("not a uuid");
    item.set_rank(-1);
  }
  for (auto _ : state) {
    auto status = validator.Validate(batch);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValidateAllInvalid)->Arg(1000);

void BM_BaselineSerialize(benchmark::State& state) {
  vt::Batch batch = MakeBatch(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    batch.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineSerialize)->Arg(1000);

// Reads every field of every item through reflection, summing sizes so nothing is elided.
void BM_BaselineReflectionWalk(benchmark::State& state) {
  vt::Batch batch = MakeBatch(static_cast<int>(state.range(0)));
  const pb::Descriptor* d = vt::BatchItem::descriptor();
  const pb::Reflection* r = vt::BatchItem::GetReflection();
  for (auto _ : state) {
    size_t sum = batch.organization_id().size();
    std::string scratch;
    for (const vt::BatchItem& item : batch.items()) {
      sum += r->GetStringReference(item, d->field(0), &scratch).size();
      sum += r->GetStringReference(item, d->field(1), &scratch).size();
      sum += r->GetInt32(item, d->field(2));
      sum += r->GetEnumValue(item, d->field(3));
      for (int i = 0; i < r->FieldSize(item, d->field(4)); ++i) {
        sum += r->GetRepeatedStringReference(item, d->field(4), i, &scratch).size();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BaselineReflectionWalk)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
