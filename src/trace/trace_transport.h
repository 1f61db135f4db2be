// The trace pipeline's upload side, its records: the one shared `Service` (reached through the
// process-wide slot `SERVICE`), the upload job it moves (`Job`, with the JSON form a cached job keeps
// as its header), the open trace sessions the capture intake keeps inside it (`Session`), the image
// transfer's state the page sees (`TransferStatus`), and the hash every trace module uses. What the
// service does lives beside it, one file per behaviour: upload_submission (submitting and storing
// jobs, the workers), upload_exchange (one exchange with the organisation's service), upload_retry
// (the retry thread), migration (old episodes) and upload_service (start-up, shutdown, status).
//
// Who uses it: the capture intake and gate on the stream reader threads, the two upload workers and
// the retry thread (which also runs the migration of old episodes), the agent's status readers, the
// capture supervisor and the desktop shell. All of them first check that the slot is set.
//
// Threads and locks: the counters and the two flags are atomics touched without a lock; `cache`,
// `rejected_token`, `last_error` and `sessions` each sit behind a mutex of their own
// (`LockedValue`). The order in which they may nest is written at each field. The service is created once and never
// destroyed, since detached threads hold it until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/agent.h"
#include "agent/sync.h"
#include "common/http.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time.h"
#include "trace/channel.h"
#include "trace/locked_value.h"

namespace ordovane::trace_cache {
class Cache;
}

namespace ordovane::trace_transport {

// ---- Jobs -----------------------------------------------------------------------------------------

inline constexpr std::string_view kOperationFrame = "frame";
inline constexpr std::string_view kOperationChunk = "chunk";
inline constexpr std::string_view kOperationManifest = "manifest";

// One upload: a frame (JPEG payload), a chunk of event or focus lines (JSON Lines payload) or a
// session's manifest (empty payload). Owned by whoever holds it: the channel, a worker, the retry
// thread.
struct Job {
  std::string id;         // lower-case hyphenated UUID; also the cache file name and row id
  std::string owner;      // "{organisation}:{user}:{device}" of the device that produced the job
  std::string session;    // trace session id
  int64_t started = 0;    // session start, milliseconds since 1970 UTC
  std::string operation;  // kOperationFrame, kOperationChunk or kOperationManifest
  json::Value metadata;   // the frame's metadata, the chunk's {name, index, sha256} or the manifest
  std::string payload;    // bytes; not part of the JSON form

  bool operator==(const Job&) const = default;
};

// The JSON form (a cached job's header): "id", "owner", "session", "started", "operation",
// "metadata" in this order, compact; objects inside the metadata with their keys in ascending byte
// order. The payload is left out.
json::Ordered to_ordered(const Job& job);
std::string to_json_text(const Job& job);

// Strict reading of the JSON form: all six keys required, other keys skipped, a repeated key (at any
// depth) or a wrong type refused with the JSON reader's text. "metadata" may hold any value. The
// payload comes back empty; the caller supplies it.
Result<Job> read_job(const json::Value& value);
Result<Job> parse_job(std::string_view text);

// ---- Sessions -------------------------------------------------------------------------------------

// One open trace session (one run of the capture program), filled and emptied by the capture intake.
// An index always equals the number of chunks of its kind already submitted.
struct Session {
  std::string owner;                 // owner key of the device that opened it; never changes
  int64_t started = 0;               // milliseconds since 1970 UTC
  std::vector<json::Value> frames;   // {"frameId", "sha256"} per frame submitted, in order
  std::vector<json::Value> chunks;   // {"name", "index", "sha256"} per chunk submitted, in order
  std::vector<json::Value> events;   // shaped action lines not yet cut into a chunk
  std::vector<json::Value> focus;    // shaped focus lines not yet cut into a chunk
  std::vector<json::Value> losses;   // {"reason", "count"} per reason, in order of first occurrence
  uint64_t events_index = 0;         // index of the next "events" chunk
  uint64_t focus_index = 0;          // index of the next "focus" chunk

  bool operator==(const Session&) const = default;
};

// Open sessions by session id.
using SessionTable = std::map<std::string, Session, std::less<>>;

// Which buffered list of a session a chunk is cut from.
enum class LineList { events, focus };

// ---- Transfer status ------------------------------------------------------------------------------

// The image transfer's part of the page's status: what is queued and cached, whether capture is
// held back and why, and whether old episodes still wait for migration. A plain value.
struct TransferStatus {
  uint64_t queued_images = 0;
  uint64_t cached_bytes = 0;
  uint64_t memory_bytes = 0;
  bool paused = false;
  std::optional<std::string> last_error;  // written as `null` when absent
  bool legacy_pending = false;

  bool operator==(const TransferStatus&) const = default;
};

// The text the page shows while the image transfer could not be set up.
inline constexpr const char* kTransferNotInitialized = "画像送信の初期化が必要です";

// The state of an upload service that does not exist: nothing queued or cached, paused.
TransferStatus absent_service_status();

// "queuedImages", "cachedBytes", "memoryBytes", "paused", "lastError", "legacyPending" in this order.
json::Ordered to_ordered(const TransferStatus& status);

// ---- The service ----------------------------------------------------------------------------------

// Jobs waiting for a worker, at most.
inline constexpr size_t kChannelCapacity = 64;
// Payload bytes held in memory by waiting jobs, at most; beyond it jobs go straight to the cache.
inline constexpr uint64_t kMemoryCap = 67'108'864;  // 64 MiB
// Every trace request gets these limits.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};
// Upload exchanges in progress at once, across the workers and the retry thread.
inline constexpr uint64_t kMaxInFlight = 2;
// Room the cache must keep below its limit before capture counts as not held back.
inline constexpr uint64_t kStatusHeadroom = 9'437'184;  // 9 MiB
// The retry thread's waits between rounds.
inline constexpr std::chrono::seconds kRetryFirstWait{1};
inline constexpr std::chrono::seconds kRetryIdleWait{5};
inline constexpr std::chrono::seconds kRetryLongestWait{60};

// How long the service's threads wait, and the clock they read the time of day from. The defaults
// are the program's; tests shorten them or hand in a manual clock so nothing really sleeps.
struct Pacing {
  // The short waits (a free exchange slot, the store loop, the drain) and the time of day (the
  // retry's jitter, the drain's deadlines). The system clock when not given; must outlive the service.
  time::Clock* clock = nullptr;
  std::chrono::milliseconds slot_poll{20};
  std::chrono::milliseconds submit_store_wait{1000};
  std::chrono::milliseconds deliver_store_wait{5000};
  std::chrono::milliseconds drain_poll{50};
  // Shutdown reports a failure when jobs are still in memory this long after it began.
  std::chrono::milliseconds drain_limit{35000};
  // A store loop running after shutdown began gives the job up this long after it began, a little
  // before the drain's own limit, so the drain sees the job finished and the exit can complete.
  std::chrono::milliseconds store_give_up{34000};
};

using JobSender = Sender<Job>;
using JobReceiver = Receiver<Job>;

// The one HTTP client of every trace request. Calls share nothing (each builds its own handle), so
// any thread may use it at once.
struct Client {
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;

  // Performs `request` with this client's limits in place of the request's own.
  [[nodiscard]] http::Outcome<http::Response> perform(http::Request request) const;
};

class Service {
 public:
  // A service with all counters 0, both flags clear, no refused token, no last error and no open
  // session. The receiving end of `sender`'s channel belongs to the upload workers.
  // `legacy_root` is the folder of old trace episodes ("OrdovaneTrace"); none: nothing to migrate.
  Service(JobSender sender, std::shared_ptr<agent::Agent> agent, std::shared_ptr<trace_cache::Cache> cache,
          Client client = {}, Pacing pacing = {}, std::optional<std::filesystem::path> legacy_root = std::nullopt);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Hands jobs to the workers.
  JobSender sender;
  // Source of the sync target and the policy (`agent::Agent::trace_context`). Lock order: the
  // agent's mutex comes before every lock below and is never taken while one of them is held.
  const std::shared_ptr<agent::Agent> agent;
  const Client client;
  const Pacing pacing;
  time::Clock& clock;
  // The folder of old trace episodes the migration imports from.
  const std::optional<std::filesystem::path> legacy_root;

  // The encrypted image cache. Lock order: after `sessions`, before `last_error`; never held across
  // an HTTP exchange. Local SQL of the cache runs under it.
  LockedValue<std::shared_ptr<trace_cache::Cache>> cache;

  // Payload bytes and number of the jobs accepted into memory and not yet finished by a worker.
  std::atomic<uint64_t> memory_bytes{0};
  std::atomic<uint64_t> queued{0};
  // Upload exchanges in progress, at most 2; raised only by compare-and-swap.
  std::atomic<uint64_t> in_flight{0};

  // Lower-case hexadecimal SHA-256 of the last device token the service refused with 401 or 403 (the
  // token itself is never kept). Held only to compare or replace; never together with another lock.
  LockedValue<std::optional<std::string>> rejected_token;
  // The last failure text, shown to the page. Held only to read or replace; may be taken while the
  // cache's mutex is held, never the other way round.
  LockedValue<std::optional<std::string>> last_error;
  // Open trace sessions, owned by the capture intake; held across the handling of one message,
  // job submission included. Lock order: first of the service's locks, before the cache's.
  LockedValue<SessionTable> sessions;

  // Set once at shutdown, never cleared.
  std::atomic<bool> shutdown{false};
  // Capture is held back; the capture gate refuses every permit while it is set.
  std::atomic<bool> paused{false};
  // When shutdown began (milliseconds since 1970 UTC, on `clock`); written before `shutdown` is set.
  std::atomic<int64_t> shutdown_began_ms{0};
  // Stopped when shutdown begins, so the retry thread ends its pause (up to a minute) and stops.
  time::Stopper retry_stopper;

  // Replaces the last error with `message`.
  void fail(std::string message);

  // Sets `shutdown` (once; a second call keeps the first start time) and wakes the retry thread.
  void begin_shutdown();
  // The store loop of submit (`pacing.submit_store_wait`) and deliver (`deliver_store_wait`): tries
  // `persist` until the job is stored, recording each failure and pausing capture. It ends without
  // the job on a failure that can never pass ("invalid cache identity", "cache identity conflict")
  // and, once shutdown has begun, at the give-up time; either loss is recorded as the last error.
  void store(const Job& job, std::chrono::milliseconds wait);

  // ---- Behaviour, each in the file named for it ----
  // Submission and storing (upload_submission.cpp): submit, store, persist, deliver.
  // The exchange with the service (upload_exchange.cpp): request, http_error.
  // The retry loop (upload_retry.cpp): retry. The migration (migration.cpp): migrate_legacy.
  // The capture intake (capture_intake.cpp): flush_events. Life (upload_service.cpp): begin_shutdown.

  // Takes a job into memory or, when memory or the channel is full, stores it in the cache on the
  // caller's thread. Never fails in effect. Called with `sessions` held.
  Result<void> submit(Job job);
  // An upload worker's handling of one job: send it, or store it when sending fails or the service
  // is shutting down.
  void deliver(Job job);
  // Writes the job into the cache (under the cache's mutex).
  Result<void> persist(const Job& job);
  // One step of the retry thread: at most one cached job of the connected device, or one slice of
  // the old episode migration. True when work was done.
  Result<bool> retry();
  // One upload exchange: registration of the session, then the job, checked against its
  // acknowledgement. Holds no lock during HTTP.
  Result<void> request(const Job& job);
  // The text for one failed HTTP exchange; on 401 or 403 from a host that was sent the token it
  // also pauses capture and refuses `token`, the device token the refused request carried (not the
  // one in use by now, which a reconnection during the exchange may have replaced with a good one).
  // A 401 or 403 from a host that never saw the token (the client keeps trace requests within the
  // service's origin, so none should ever answer) is an error status like any other.
  std::string http_error(const http::Error& error, std::string_view token);
  // One bounded slice of the migration of old on-disk episodes for `target`; true when work was done.
  Result<bool> migrate_legacy(const sync::SyncTarget& target);
  // Cuts the buffered lines of one list of `session` into one chunk job and submits it.
  // REQUIRES: `sessions` is held and `session` belongs to it under `session_id`.
  Result<void> flush_events(std::string_view session_id, Session& session, LineList list);
};

// The process-wide slot of the shared service: empty until it is set, set at most once, never
// emptied. Setting is thread-safe; afterwards it is only read, from any thread, without a lock.
class ServiceSlot {
 public:
  constexpr ServiceSlot() = default;
  ServiceSlot(const ServiceSlot&) = delete;
  ServiceSlot& operator=(const ServiceSlot&) = delete;

  // Stores `service` when the slot is empty; false (and `service` not stored) when it was already
  // set. A stored service is kept for the rest of the process.
  bool set(std::shared_ptr<Service> service);
  // The service, or null while the slot is empty.
  std::shared_ptr<Service> get() const;
  bool is_set() const noexcept { return holder_.load(std::memory_order_acquire) != nullptr; }

 private:
  // Points at a reference that is never released, so the service outlives every thread using it.
  std::atomic<std::shared_ptr<Service>*> holder_{nullptr};
};

// Trivially destructible, so no static destructor ever runs for it.
static_assert(std::is_trivially_destructible_v<ServiceSlot>);

extern ServiceSlot SERVICE;


// "{organisation}:{user}:{device}" of a sync target: the owner key of jobs and sessions.
std::string owner_key(const sync::SyncTarget& target);

// ---- Hash -----------------------------------------------------------------------------------------

// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters: frame and chunk hashes, the refused
// token's hash, the migration's frame identifiers.
std::string hash(std::string_view bytes);

}  // namespace ordovane::trace_transport
