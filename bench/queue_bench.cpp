// The queue database on a real file. A push is measured against the cheapest durable write there
// is: one synced commit of one row in the write-ahead log (the `BM_SyncedWalCommit` reference, on
// the same disk); at any fill a push should cost little more than that. Reading back a full queue
// of 5000 rows is measured too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/queue.h"
#include "common/sqlite.h"
#include "unit/sample_events.h"
#include "unit/test_support.h"

namespace {

using ordovane::queue::Queue;
namespace sqlite = ordovane::sqlite;

// Queues `rows` events in one transaction: filling through push_event would commit once per row
// before measuring anything.
bool fill(const std::filesystem::path& path, int64_t rows) {
  auto db = sqlite::Connection::open(path.string());
  if (!db) return false;
  auto stmt = db->prepare("INSERT INTO queued_events (id, payload) VALUES (?1, ?2)");
  if (!stmt || !db->exec("BEGIN")) return false;
  for (int64_t i = 0; i < rows; ++i) {
    auto e = ordovane::testing::work_event("fill-" + std::to_string(i));
    stmt->reset();
    if (!stmt->bind_all(e.id, ordovane::types::to_json_text(e)) || !stmt->run()) return false;
  }
  return db->exec("COMMIT").has_value();
}

void BM_SyncedWalCommit(benchmark::State& state) {
  ordovane::testing::TempDir dir;
  auto db = sqlite::Connection::open((dir / "reference.sqlite3").string());
  const std::string payload = ordovane::types::to_json_text(ordovane::testing::work_event("x"));
  if (!db || !db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t (payload TEXT)")) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    if (!db->run("INSERT INTO t (payload) VALUES (?1)", payload)) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_SyncedWalCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();  // fsync dominates

// The argument is the number of rows queued before the first push; at 5000 every push also trims.
void BM_PushEventFile(benchmark::State& state) {
  ordovane::testing::TempDir dir;
  Queue q = Queue::open(dir / "queue.sqlite3");
  if (!fill(dir / "queue.sqlite3", state.range(0))) state.SkipWithError("fill failed");
  int64_t n = 0;
  for (auto _ : state) {
    if (!q.push_event(ordovane::testing::work_event("e" + std::to_string(n++)))) state.SkipWithError("push failed");
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PushEventFile)
    ->Arg(0)
    ->Arg(2500)
    ->Arg(ordovane::queue::kMaxQueuedEvents)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_LoadFullQueueFile(benchmark::State& state) {
  ordovane::testing::TempDir dir;
  Queue q = Queue::open(dir / "queue.sqlite3");
  if (!fill(dir / "queue.sqlite3", ordovane::queue::kMaxQueuedEvents) ||
      q.count() != static_cast<uint64_t>(ordovane::queue::kMaxQueuedEvents)) {
    state.SkipWithError("fill failed");
  }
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
