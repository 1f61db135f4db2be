// The encrypted image cache: how many 300 KB jobs `put` stores per second on a real folder (each one
// encrypted, written, flushed to the disk, renamed, the folder synced and a row indexed), and the
// AES-256-GCM step alone on one core (target: at least 2 GB/s).
#include <benchmark/benchmark.h>

#include <string>

#include "common/time.h"
#include "trace/trace_cache.h"
#include "unit/test_support.h"

namespace {

using ordovane::trace_cache::Cache;

constexpr const char* kOwner = "org_demo:user_demo:device_demo_mac";

ordovane::trace_cache::Key bench_key() {
  ordovane::trace_cache::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

std::string job_blob(size_t payload_bytes) {
  std::string header =
      R"({"id":"job","owner":"org_demo:user_demo:device_demo_mac","session":"ep-1","started":1700000000000,)"
      R"("operation":"frame","metadata":{"frameId":"f","sha256":"0000"}})";
  std::string payload(payload_bytes, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  return ordovane::trace_cache::make_blob(header, payload);
}

void BM_Put300KB(benchmark::State& state) {
  ordovane::testing::TempDir home;
  auto cache = Cache::with_key(home / "image-cache", bench_key(), ordovane::time::system_clock());
  if (!cache) {
    state.SkipWithError(cache.error().c_str());
    return;
  }
  const std::string blob = job_blob(300 * 1024);
  int64_t n = 0;
  for (auto _ : state) {
    std::string id = "job-" + std::to_string(n++);
    if (auto put = cache->put(id, kOwner, blob); !put) {
      state.SkipWithError(put.error().c_str());
      break;
    }
    // The folder stays at one file, as a cache that keeps up with its uploads.
    state.PauseTiming();
    if (!cache->ack(id)) state.SkipWithError("ack failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blob.size()));
}
BENCHMARK(BM_Put300KB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The envelope alone: a fresh nonce, AES-256-GCM over the blob with the associated data, the tag.
void BM_Seal(benchmark::State& state) {
  const auto key = bench_key();
  const std::string blob = job_blob(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = ordovane::trace_cache::seal(key, "2f0c8a43-93d5-4c36-9f43-2b1d3c6a9e10", kOwner, blob);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blob.size()));
}
BENCHMARK(BM_Seal)->Arg(300 * 1024)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
