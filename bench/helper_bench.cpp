// The agent asks the outside helper for the foreground context every 5 seconds, and the capture
// gate asks it for every permit: this measures one whole "context" round trip (start, answer, reap,
// read) against the fake helper next to the benchmark.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/helper.h"
#include "common/process.h"
#include "fakes/fake_helper_script.h"

namespace {

void BM_GetContextRoundTrip(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ordovane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const std::filesystem::path dir = pattern;
  {
    ordovane::fakes::FakeHelperScript script(dir / "script.json");
    script.answer_text("context", R"({"appName":"Google Chrome","bundleId":"com.example.chrome",)"
                                  R"("windowTitle":"週次定例 - 議事録","windowId":4711,)"
                                  R"("url":"https://docs.example.com/d/abc","idleSeconds":1.5})");
    const ordovane::helper::Options beside{.dir = ordovane::process::executable_dir().value_or("")};
    for (auto _ : state) {
      auto context = ordovane::helper::get_context(beside);
      if (!context) {
        state.SkipWithError(context.error().c_str());
        break;
      }
      benchmark::DoNotOptimize(context);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetContextRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
