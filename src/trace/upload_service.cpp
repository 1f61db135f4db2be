#include "trace/upload_service.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/threads.h"
#include "trace/migration.h"
#include "trace/trace_cache.h"
#include "trace/upload_retry.h"
#include "trace/upload_submission.h"

namespace ordovane::trace_transport {
namespace {

// Texts the page shows as they stand.
constexpr const char* kNotDrained = "未送信画像の保存が完了していません";
constexpr const char* kCorruptCache = "破損した送信キャッシュを隔離しました。確認が必要です";

}  // namespace

Result<void> initialize(ServiceSlot& slot, std::shared_ptr<agent::Agent> agent, const Setup& setup) {
  if (setup.user_data_dir.empty()) return ordovane::fail("HOME unavailable");
  // Looked at before the cache is touched: recovering it again would rename files under the
  // running service's threads. `start` checks again, atomically, when it sets the slot.
  if (slot.is_set()) return ordovane::fail("transport already initialized");
  if (setup.secret_store == nullptr) return ordovane::fail("cache key unavailable");
  time::Clock& clock = setup.clock != nullptr ? *setup.clock : time::system_clock();
  auto opened = trace_cache::Cache::open(*setup.secret_store, trace_cache::folder_in(setup.user_data_dir), clock);
  if (!opened) return ordovane::fail(std::move(opened.error()));
  auto cache = std::make_shared<trace_cache::Cache>(std::move(*opened));
  if (auto recovered = cache->recover(); !recovered) return ordovane::fail(std::move(recovered.error()));

  auto [sender, receiver] = bounded_channel<Job>(kChannelCapacity);
  auto service = std::make_shared<Service>(std::move(sender), std::move(agent), std::move(cache), setup.client,
                                           setup.pacing, legacy_folder_in(setup.legacy_home));
  return start(slot, std::move(service), std::move(receiver));
}

Result<void> start(ServiceSlot& slot, std::shared_ptr<Service> service, JobReceiver receiver) {
  if (!slot.set(service)) return ordovane::fail("transport already initialized");
  // Shared by both workers for the life of the process, like the service itself.
  auto shared_receiver = std::make_shared<LockedValue<JobReceiver>>(std::move(receiver));
  for (const char* name : {"upload worker 1", "upload worker 2"}) {
    threads::start_detached([service, shared_receiver] { run_worker(*service, *shared_receiver); }, name);
  }
  threads::start_detached([service] { run_retry(*service); }, "retry");
  return {};
}

void Service::begin_shutdown() {
  int64_t unset = 0;
  shutdown_began_ms.compare_exchange_strong(unset, std::max<int64_t>(1, time::unix_millis(clock.now_utc())));
  shutdown.store(true);
  retry_stopper.stop();
}

Result<void> shutdown(Service* service) {
  if (service == nullptr) return {};
  service->begin_shutdown();
  const int64_t deadline = service->shutdown_began_ms.load() + service->pacing.drain_limit.count();
  for (;;) {
    if (service->queued.load() == 0) return {};
    if (time::unix_millis(service->clock.now_utc()) >= deadline) return ordovane::fail(kNotDrained);
    service->clock.sleep_for(service->pacing.drain_poll);
  }
}


TransferStatus transfer_status(Service* service) {
  if (service == nullptr) return absent_service_status();
  TransferStatus status;
  auto held = service->cache.lock();
  const trace_cache::Cache* cache = held->get();
  uint64_t corrupt = 0;
  bool short_of_room = false;
  if (cache != nullptr) {
    status.queued_images = (*held)->image_count().value_or(0);
    status.cached_bytes = cache->bytes();
    corrupt = cache->corrupt();
    const uint64_t needed = status.cached_bytes > std::numeric_limits<uint64_t>::max() - kStatusHeadroom
                                ? std::numeric_limits<uint64_t>::max()
                                : status.cached_bytes + kStatusHeadroom;
    short_of_room = cache->limit() < needed;
  }
  status.memory_bytes = service->memory_bytes.load();
  status.paused = service->paused.load() || corrupt > 0 || short_of_room;
  status.last_error = corrupt > 0 ? std::optional<std::string>(kCorruptCache) : service->last_error.copy();
  status.legacy_pending = legacy_exists(service->legacy_root);
  return status;
}


}  // namespace ordovane::trace_transport
