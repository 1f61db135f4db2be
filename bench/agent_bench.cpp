// CPU time of one sampling-loop tick without the outside helper process: the sample comes from
// memory, the three service calls answer at once, the queue is a real file. What is left is the
// tick's own work under the agent's lock: segment bookkeeping, the daily totals and the queued
// event when a segment closes, and the count, load and deletions of a heartbeat tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "agent/agent.h"
#include "unit/test_support.h"

namespace {

using namespace ordovane;
using namespace std::chrono_literals;

helper::HelperContext sample(std::string title) {
  helper::HelperContext c;
  c.app_name = "Google Chrome";
  c.bundle_id = "com.google.Chrome";
  c.window_title = std::move(title);
  c.url = "https://docs.google.com/document/d/abc";
  c.idle_seconds = 1.5;
  return c;
}

agent::Services quiet_services(const helper::HelperContext* current) {
  return agent::Services{
      .get_context = [current]() -> Result<helper::HelperContext> { return *current; },
      .fetch_policy = [](const sync::SyncTarget&) -> Result<policy::CollectionPolicy> {
        return agent::startup_policy();
      },
      .send_heartbeat = [](const sync::SyncTarget&, int64_t, const sync::HeartbeatStatus&) -> Result<void> {
        return {};
      },
      .send_events = [](const sync::SyncTarget&, const std::vector<types::WorkEvent>&) -> Result<void> {
        return {};
      },
      .check_permissions = [] { return permissions::PermissionStatus{true, true, true}; },
  };
}

// `change_every`: the window title changes every that many ticks, closing the segment (1: every
// tick closes a 5-second segment; 0: never, so only the 300-second age limit closes one).
void run_ticks(benchmark::State& state, int change_every) {
  testing::TempDir dir;
  time::ManualClock clock(time::utc(2025, 3, 1, 9));
  config::DeviceCredentials credentials{"token", "org", "user", "device"};
  auto agent = agent::Agent::create("https://api.example.test", queue::Queue::open(dir / "queue.sqlite3"),
                                    credentials, clock);
  agent->set_running();
  helper::HelperContext current = sample("週次定例 - 議事録");
  const auto services = quiet_services(&current);
  agent::LoopState loop;
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    if (change_every > 0 && n % change_every == 0) current.window_title = "Document " + std::to_string(n);
    clock.advance(5s);
    agent::tick(*agent, loop, services);
  }
  state.SetItemsProcessed(n);
}

void BM_TickSteadyWindow(benchmark::State& state) { run_ticks(state, 0); }
void BM_TickClosingEverySample(benchmark::State& state) { run_ticks(state, 1); }

BENCHMARK(BM_TickSteadyWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickClosingEverySample)->Unit(benchmark::kMicrosecond);

}  // namespace
