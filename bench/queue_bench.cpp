// The queue database on a real file. A push is measured against the cheapest durable write there
// is: one synced commit of one row in the write-ahead log, on the same disk (`BM_SyncedWalCommit`).
// At any fill a push should cost little more than that; so that a busy disk's ups and downs do not
// decide the comparison, the push benchmark runs one such commit before every push and reports
// "push_per_commit", the ratio of the two times. Reading back a full queue of 5000 rows is
// measured too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
  // Copied into the database file at once, so no measured write pays for moving the fill's pages
  // out of the write-ahead log.
  return db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)").has_value();
}

// One synced commit of one row in the write-ahead log.
class ReferenceCommit {
 public:
  explicit ReferenceCommit(const std::filesystem::path& path)
      : db_(std::move(*sqlite::Connection::open(path.string()))),
        payload_(ordovane::types::to_json_text(ordovane::testing::work_event("x"))) {
    ok_ = db_.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t (payload TEXT)").has_value();
  }
  bool run() { return ok_ && db_.run("INSERT INTO t (payload) VALUES (?1)", payload_).has_value(); }

 private:
  sqlite::Connection db_;
  std::string payload_;
  bool ok_ = false;
};

void BM_SyncedWalCommit(benchmark::State& state) {
  ordovane::testing::TempDir dir;
  ReferenceCommit reference(dir / "reference.sqlite3");
  for (auto _ : state) {
    if (!reference.run()) state.SkipWithError("reference commit failed");
  }
}
BENCHMARK(BM_SyncedWalCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();  // fsync dominates

// The argument is the number of rows queued before the first push; at 5000 every push also trims.
void BM_PushEventFile(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ordovane::testing::TempDir dir;
  Queue q = Queue::open(dir / "queue.sqlite3");
  ReferenceCommit reference(dir / "reference.sqlite3");
  if (!fill(dir / "queue.sqlite3", state.range(0))) state.SkipWithError("fill failed");
  int64_t n = 0;
  Clock::duration pushes{};
  Clock::duration commits{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!reference.run()) state.SkipWithError("reference commit failed");
    const auto committed = Clock::now();
    if (!q.push_event(ordovane::testing::work_event("e" + std::to_string(n++)))) state.SkipWithError("push failed");
    const auto pushed = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(pushed - committed).count());
    commits += committed - start;
    pushes += pushed - committed;
  }
  state.SetItemsProcessed(n);
  state.counters["push_per_commit"] =
      static_cast<double>(pushes.count()) / static_cast<double>(std::max<Clock::rep>(commits.count(), 1));
}
BENCHMARK(BM_PushEventFile)
    ->Arg(0)
    ->Arg(2500)
    ->Arg(ordovane::queue::kMaxQueuedEvents)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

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
