// The queue database on a real file: how many work events it takes per second (every push commits
// and trims on its own), and how long reading back a full queue of 5000 rows takes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/queue.h"
#include "common/sqlite.h"
#include "unit/test_support.h"

namespace {

using ordovane::queue::Queue;

ordovane::types::WorkEvent sample_event(std::string id) {
  ordovane::types::WorkEvent e;
  e.id = std::move(id);
  e.organization_id = "org_demo";
  e.user_id = "user_demo";
  e.device_id = "device_demo_mac";
  e.started_at = "2025-03-01T09:15:30.250Z";
  e.ended_at = "2025-03-01T09:16:00.250Z";
  e.duration_seconds = 30;
  e.app_name = "Google Chrome";
  e.window_title = "週次定例 - 議事録";
  e.url = "https://docs.google.com/document/d/abc";
  e.domain = "docs.google.com";
  e.is_active = true;
  return e;
}

void BM_PushEventFile(benchmark::State& state) {
  ordovane::testing::TempDir dir;
  Queue q = Queue::open(dir / "queue.sqlite3");
  int64_t n = 0;
  for (auto _ : state) {
    if (!q.push_event(sample_event("e" + std::to_string(n++)))) state.SkipWithError("push failed");
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PushEventFile)->Unit(benchmark::kMicrosecond)->UseRealTime();  // fsync dominates

void BM_LoadFullQueueFile(benchmark::State& state) {
  ordovane::testing::TempDir dir;
  Queue q = Queue::open(dir / "queue.sqlite3");
  {
    // One transaction: filling through push_event would commit 5000 times before measuring anything.
    auto db = ordovane::sqlite::Connection::open((dir / "queue.sqlite3").string());
    auto stmt = db->prepare("INSERT INTO queued_events (id, payload) VALUES (?1, ?2)");
    (void)db->exec("BEGIN");
    for (int i = 0; i < ordovane::queue::kMaxQueuedEvents; ++i) {
      auto e = sample_event("e" + std::to_string(i));
      stmt->reset();
      if (!stmt->bind_all(e.id, ordovane::types::to_json_text(e)) || !stmt->run()) state.SkipWithError("fill failed");
    }
    (void)db->exec("COMMIT");
  }
  if (q.count() != static_cast<uint64_t>(ordovane::queue::kMaxQueuedEvents)) state.SkipWithError("fill failed");
  for (auto _ : state) {
    auto events = q.load();
    if (!events || events->size() != static_cast<size_t>(ordovane::queue::kMaxQueuedEvents)) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * ordovane::queue::kMaxQueuedEvents);
}
BENCHMARK(BM_LoadFullQueueFile)->Unit(benchmark::kMillisecond);

}  // namespace
