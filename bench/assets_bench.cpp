// Serving the page from the embedded assets: every request decompresses the entry again (nothing
// decompressed is kept), so this is what each load of the popover's page costs.
#include <benchmark/benchmark.h>

#include "framework/core/assets.h"
#include "shell/app_context.h"

namespace {

void BM_ServeThePage(benchmark::State& state) {
  const ordovane::framework::AssetStore store(ordovane::app_context::ui_assets());
  size_t bytes = 0;
  for (auto _ : state) {
    auto page = ordovane::framework::serve(store, "/");
    bytes = page ? page->bytes.size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ServeThePage);

void BM_ServeTheLogo(benchmark::State& state) {
  const ordovane::framework::AssetStore store(ordovane::app_context::ui_assets());
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::framework::serve(store, "/ordovane-ai-icon.png"));
}
BENCHMARK(BM_ServeTheLogo);

}  // namespace
