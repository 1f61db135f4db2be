#include "trace/upload_submission.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/guard.h"
#include "common/log.h"
#include "trace/trace_cache.h"

namespace ordovane::trace_transport {
namespace {

using std::chrono::milliseconds;

// Texts the page shows as they stand.
constexpr const char* kDraining = "終了時の送信待ちを保存しています";
constexpr const char* kDroppedAtExit = "終了までに保存できなかった送信データを破棄しました";

// Cache refusals that no later attempt can pass: the job's id or owner can never be a cache entry,
// or its id is already taken by another job.
bool is_permanent_store_failure(std::string_view message) {
  return message == "invalid cache identity" || message == "cache identity conflict";
}

}  // namespace

Result<void> Service::submit(Job job) {
  const uint64_t length = job.payload.size();
  if (memory_bytes.fetch_add(length) + length > kMemoryCap) {
    memory_bytes.fetch_sub(length);
    store(job, pacing.submit_store_wait);
    return {};
  }
  queued.fetch_add(1);
  if (sender.try_send(job)) return {};
  memory_bytes.fetch_sub(length);
  queued.fetch_sub(1);
  store(job, pacing.submit_store_wait);
  return {};
}

void Service::store(const Job& job, std::chrono::milliseconds wait) {
  for (;;) {
    auto stored = persist(job);
    if (stored) return;
    fail(stored.error());
    paused.store(true);
    if (is_permanent_store_failure(stored.error())) {
      log::linef("trace: job {} dropped, it can never be cached: {}", job.id, stored.error());
      return;
    }
    auto pause = wait;
    if (shutdown.load()) {
      const int64_t give_up = shutdown_began_ms.load() + pacing.store_give_up.count();
      const int64_t left = give_up - time::unix_millis(clock.now_utc());
      if (left <= 0) {
        fail(kDroppedAtExit);
        log::linef("trace: job {} dropped at exit, the cache refused it: {}", job.id, stored.error());
        return;
      }
      pause = std::min(pause, milliseconds(left));
    }
    clock.sleep_for(pause);
  }
}

Result<void> Service::persist(const Job& job) {
  const std::string blob = trace_cache::make_blob(to_json_text(job), job.payload);
  auto held = cache.lock();
  if (*held == nullptr) return ordovane::fail("image cache unavailable");
  return (*held)->put(job.id, job.owner, blob);
}

void Service::deliver(Job job) {
  const uint64_t length = job.payload.size();
  // The counters cover the job until it is finished here, whichever way that goes.
  struct Finish {
    Service& service;
    uint64_t length;
    ~Finish() {
      service.memory_bytes.fetch_sub(length);
      service.queued.fetch_sub(1);
    }
  } finish{*this, length};

  Result<void> sent = shutdown.load() ? Result<void>(ordovane::fail(kDraining)) : request(job);
  if (sent) return;
  fail(sent.error());
  store(job, pacing.deliver_store_wait);
}

void run_worker(Service& service, LockedValue<JobReceiver>& receiver) {
  for (bool going = true; going;) {
    guard::log_throws("trace: upload worker", [&] {
      std::optional<Job> job;
      {
        // Held while waiting, so the other worker waits for the mutex and each job reaches one.
        auto held = receiver.lock();
        job = held->receive();
      }
      if (!job) {
        going = false;  // the channel is closed and empty
        return;
      }
      service.deliver(std::move(*job));
    });
  }
}

}  // namespace ordovane::trace_transport
