// The sampling loop without the outside helper process: the sample comes from memory, the three
// service calls answer at once, the queue is a real file.
//
// - CPU time of one tick: segment bookkeeping, and when a segment closes the daily totals and the
//   queued event, on an empty and on a full queue.
// - A heartbeat tick that uploads a full queue of 5000 rows: how long the agent's mutex keeps
//   another thread (the page asking for the status) waiting. A prober thread takes the mutex over
//   and over while the tick runs; "lock_wait_ms" is the longest it waited. The tick's two critical
//   sections are timed from the service calls around them: "snapshot_ms" from the permission
//   check (just before the lock) to the heartbeat (just after it), "delete_ms" from the upload's
//   answer to the end of the tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "common/sqlite.h"
#include "unit/sample_events.h"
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

// The account of `testing::work_event`.
const config::DeviceCredentials kCredentials{"token", "org-1", "user-1", "dev-1"};

// Queues `rows` events of the connected account in one transaction of a second connection.
bool fill(const std::filesystem::path& path, int64_t rows, const std::string& prefix) {
  auto db = sqlite::Connection::open(path.string());
  if (!db) return false;
  auto stmt = db->prepare("INSERT INTO queued_events (id, payload) VALUES (?1, ?2)");
  if (!stmt || !db->exec("BEGIN")) return false;
  for (int64_t i = 0; i < rows; ++i) {
    auto e = testing::work_event(prefix + std::to_string(i));
    stmt->reset();
    if (!stmt->bind_all(e.id, types::to_json_text(e)) || !stmt->run()) return false;
  }
  // Copied into the database file at once, so no measured write pays for moving the fill's pages
  // out of the write-ahead log.
  return db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)").has_value();
}

// `change_every`: the window title changes every that many ticks, closing the segment (1: every
// tick closes a 5-second segment; 0: never, so only the 300-second age limit closes one).
// `queued`: rows queued before the first tick. Heartbeat ticks are left out (the tick counter is
// held below 6), so every measured tick is a sampling tick.
void run_ticks(benchmark::State& state, int change_every, int64_t queued) {
  testing::TempDir dir;
  time::ManualClock clock(time::utc(2025, 3, 1, 9));
  auto agent = agent::Agent::create("https://api.example.test", queue::Queue::open(dir / "queue.sqlite3"),
                                    kCredentials, clock);
  agent->set_running();
  if (!fill(dir / "queue.sqlite3", queued, "fill-")) state.SkipWithError("fill failed");
  helper::HelperContext current = sample("週次定例 - 議事録");
  const auto services = quiet_services(&current);
  agent::LoopState loop;
  int64_t n = 0;
  for (auto _ : state) {
    ++n;
    if (change_every > 0 && n % change_every == 0) current.window_title = "Document " + std::to_string(n);
    clock.advance(5s);
    loop.ticks = 1;
    agent::tick(*agent, loop, services);
  }
  state.SetItemsProcessed(n);
}

void BM_TickSteadyWindow(benchmark::State& state) { run_ticks(state, 0, 0); }
void BM_TickClosingEverySample(benchmark::State& state) { run_ticks(state, 1, 0); }
void BM_TickClosingAtFullQueue(benchmark::State& state) { run_ticks(state, 1, queue::kMaxQueuedEvents); }

BENCHMARK(BM_TickSteadyWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickClosingEverySample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickClosingAtFullQueue)->Unit(benchmark::kMicrosecond);

void BM_FlushFullQueue(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  testing::TempDir dir;
  time::ManualClock clock(time::utc(2025, 3, 1, 9));
  auto agent = agent::Agent::create("https://api.example.test", queue::Queue::open(dir / "queue.sqlite3"),
                                    kCredentials, clock);
  agent->set_running();
  helper::HelperContext current = sample("週次定例 - 議事録");
  auto services = quiet_services(&current);
  size_t sent = 0;
  Clock::time_point checked, heartbeat, answered;
  services.check_permissions = [&] {
    checked = Clock::now();
    return permissions::PermissionStatus{true, true, true};
  };
  services.send_heartbeat = [&](const sync::SyncTarget&, int64_t, const sync::HeartbeatStatus&) -> Result<void> {
    heartbeat = Clock::now();
    return {};
  };
  services.send_events = [&](const sync::SyncTarget&, const std::vector<types::WorkEvent>& events) -> Result<void> {
    sent = events.size();
    answered = Clock::now();
    return {};
  };
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  agent::LoopState loop;
  double longest_wait_ms = 0;
  double snapshot_ms = 0;
  double delete_ms = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!fill(dir / "queue.sqlite3", queue::kMaxQueuedEvents, "r" + std::to_string(round++) + "-")) {
      state.SkipWithError("fill failed");
    }
    std::atomic<bool> done{false};
    std::atomic<int64_t> wait_ns{0};
    std::thread prober([&] {
      int64_t longest = 0;
      while (!done.load()) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(agent->is_connected());
        longest = std::max<int64_t>(longest, (Clock::now() - start).count());
      }
      wait_ns.store(longest);
    });
    state.ResumeTiming();

    clock.advance(5s);
    loop.ticks = 5;  // the next tick is a heartbeat tick
    agent::tick(*agent, loop, services);
    const auto ended = Clock::now();

    state.PauseTiming();
    done.store(true);
    prober.join();
    longest_wait_ms = std::max(longest_wait_ms, static_cast<double>(wait_ns.load()) / 1e6);
    snapshot_ms = std::max(snapshot_ms, ms(heartbeat - checked));
    delete_ms = std::max(delete_ms, ms(ended - answered));
    if (sent != static_cast<size_t>(queue::kMaxQueuedEvents) || agent->status().queued_events != 0) {
      state.SkipWithError("the flush did not send and delete the whole queue");
    }
    state.ResumeTiming();
  }
  // The longest of each over the iterations.
  state.counters["lock_wait_ms"] = longest_wait_ms;
  state.counters["snapshot_ms"] = snapshot_ms;
  state.counters["delete_ms"] = delete_ms;
}
BENCHMARK(BM_FlushFullQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
