// The queue stores and reloads every work event as JSON text; this measures that round trip.
#include <benchmark/benchmark.h>

#include "agent/types.h"
#include "common/json.h"
#include "unit/sample_events.h"

namespace {

ordovane::types::WorkEvent sample_event() {
  return ordovane::testing::work_event("0b6f2a57-5d1c-4a8e-9d3e-0c4a1f2b3c4d");
}

void BM_WorkEventWrite(benchmark::State& state) {
  auto e = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::types::to_json_text(e));
}
BENCHMARK(BM_WorkEventWrite);

void BM_WorkEventRead(benchmark::State& state) {
  auto text = ordovane::types::to_json_text(sample_event());
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::types::parse_work_event(text));
}
BENCHMARK(BM_WorkEventRead);

// A refused text pays for its place: the reader walks the text again to the value at fault.
void BM_WorkEventReadRefused(benchmark::State& state) {
  ordovane::json::Value event = *ordovane::json::parse(ordovane::types::to_json_text(sample_event()));
  event["durationSeconds"] = "30";
  const std::string text = ordovane::json::dump(event);
  if (ordovane::types::parse_work_event(text)) state.SkipWithError("the text was not refused");
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::types::parse_work_event(text));
}
BENCHMARK(BM_WorkEventReadRefused);

}  // namespace
