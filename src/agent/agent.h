// The activity agent's one shared object, `agent::Agent`, and its sampling loop.
//
// The agent holds everything the activity agent knows (API base URL, policy in force, device
// credentials, open activity segment, queue database, counters, last sync and error) behind a
// single mutex, with the running flag beside it; nothing outside the agent and its loop reaches
// that state except through the operations below. The desktop shell builds it once, sets the
// running flag and starts the agent thread on `run_loop`; the page's commands connect, disconnect
// and read it; the trace pipeline asks it whether and for whom image capture is allowed.
//
// Threads: the agent thread (the loop), the main thread and the task runtime (page commands), and
// the trace pipeline's supervisor, reader, upload and retry threads all take the one mutex. It is
// held for copying and for a few local SQL statements, never across an HTTP exchange, a run of the
// outside helper, a permission check or a sleep, and no other lock is ever taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/helper.h"
#include "agent/permissions.h"
#include "agent/policy.h"
#include "agent/queue.h"
#include "agent/status.h"
#include "agent/sync.h"
#include "agent/types.h"
#include "common/result.h"
#include "common/time.h"
#include "platform/platform.h"

namespace ordovane::agent {

// One stretch of uninterrupted use of one application and window, opened by a foreground sample and
// closed into daily totals and one queued work event.
struct Segment {
  std::string id;  // random UUID v4, lower-case; becomes the work event's "id"
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  std::optional<std::string> domain;  // the address's bare host
  time::TimePoint started_at;         // UTC, time of the opening sample
  bool active = false;                // idle under 60 s in the opening sample

  bool operator==(const Segment&) const = default;
};

// The policy in force until the first successful fetch: time tracking around the clock, no image
// processing.
policy::CollectionPolicy startup_policy();

// Whom image-based trace recording works for, and under which policy.
struct TraceContext {
  sync::SyncTarget target;
  policy::CollectionPolicy policy;
};

// ---- The sampling loop ---------------------------------------------------------------------------

inline constexpr std::chrono::seconds kTickSleep{5};
inline constexpr uint64_t kPolicyFetchEvery = 60;  // and on counted tick 1
inline constexpr uint64_t kFlushEvery = 6;
inline constexpr double kIdleThresholdSeconds = 60;
inline constexpr int64_t kSegmentAgeLimitSeconds = 299;  // closed once its whole seconds exceed this
inline constexpr int64_t kShortestRecordedSeconds = 3;
inline constexpr int64_t kRecordedSecondsCap = 300;

// Everything one tick asks of the world besides the agent and its clock, so tests can script it.
struct Services {
  std::function<Result<helper::HelperContext>()> get_context;
  std::function<Result<policy::CollectionPolicy>(const sync::SyncTarget&)> fetch_policy;
  std::function<Result<void>(const sync::SyncTarget&, int64_t policy_version, const sync::HeartbeatStatus&)>
      send_heartbeat;
  std::function<Result<void>(const sync::SyncTarget&, const std::vector<types::WorkEvent>&)> send_events;
  std::function<permissions::PermissionStatus()> check_permissions;
};

// The outside helper, the service and the operating system as `system` offers it.
Services real_services(platform::Platform& system);

// What the loop keeps between ticks: the number of ticks counted while a device was connected.
// Never reset, not by connecting or disconnecting either.
struct LoopState {
  uint64_t ticks = 0;
};

class Agent;
struct TestAccess;

// One iteration of the loop after its sleep: sample the foreground and extend or close the open
// segment; fetch the policy on counted tick 1 and every 60th; send the heartbeat and the queued
// events every 6th. Never fails: failures go to the agent's last error or are dropped.
void tick(Agent& agent, LoopState& state, const Services& services);

class Agent {
 public:
  // A new agent that owns `queue`, with the start-up policy and nothing else known yet. `clock`
  // gives "today" to the daily totals and "now" to the sampling loop; it must outlive the agent.
  static std::shared_ptr<Agent> create(std::string api_base_url, queue::Queue queue,
                                       std::optional<config::DeviceCredentials> credentials, time::Clock& clock);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Set once by start-up, right after `create` and before the agent thread starts; never cleared.
  void set_running() noexcept { running_.store(true); }
  bool running() const noexcept { return running_.load(); }

  time::Clock& clock() const noexcept { return clock_; }

  // Connects the device: the address and credentials are taken unchanged and the policy counts as
  // not synced again. The open segment survives only when the organisation, user and device
  // identifiers stay the same, so nothing is recorded under an account it was not used for.
  void configure(std::string api_base_url, config::DeviceCredentials credentials);
  // Forgets the credentials and drops the open segment unrecorded; everything else stays.
  void disconnect();
  bool is_connected();

  // The target and a copy of the policy, only while the agent runs, the policy is synced, asks for
  // "cloud_image_ocr" with "perceptionMode" "cloud" and "ocrLevel" 2 or more, and a device is
  // connected.
  std::optional<TraceContext> trace_context();

  // The bundle identifier remembered for exactly this application name; nothing on any failure.
  std::optional<std::string> app_bundle(std::string_view app_name);
  // A failure to store is ignored.
  void remember_bundle(std::string_view app_name, std::string_view bundle_id);

  // The agent's state for the page, taken in one critical section. Never fails. Whoever holds the
  // upload service adds that service's state after this returns, so the upload service's locks are
  // never taken under the agent's.
  AgentStatus status();

  // Daily totals of today's local date (the clock's now in the system zone); empty or 0 on failure.
  std::vector<queue::Usage> today_usage();
  std::vector<queue::Usage> today_domain_usage();
  int64_t today_active_seconds();
  // Seconds used on the local date of the instant exactly 86,400 s before now, without the excluded
  // system applications.
  int64_t yesterday_total();

 private:
  friend void tick(Agent& agent, LoopState& state, const Services& services);
  friend struct TestAccess;  // the tests' view of the state, in tests/unit/agent_access.h

  // Everything the agent knows. Only ever touched with the agent's mutex held (`with_inner`).
  struct Inner {
    std::string api_base_url;
    policy::CollectionPolicy policy;
    std::optional<config::DeviceCredentials> credentials;  // present exactly while connected
    std::optional<Segment> segment;
    std::optional<std::string> current_app;   // application of the last successful sample
    std::optional<std::string> last_sync_at;  // UTC RFC 3339 with milliseconds
    std::optional<std::string> last_error;
    queue::Queue queue;
    uint64_t events_sent = 0;
    bool policy_synced = false;  // a fetch succeeded since the last connect or disconnect

    // Copies of the API base URL and the four credential texts; nothing while not connected.
    std::optional<sync::SyncTarget> sync_target() const;
  };

  // The sampling loop's steps that work on the state (defined with `tick`).
  struct Loop;

  Agent(std::string api_base_url, queue::Queue queue, std::optional<config::DeviceCredentials> credentials,
        time::Clock& clock);

  // Runs `f(Inner&)` with the mutex held and gives its result (a value, never a reference into the
  // state). `f` must not run a network request, a child process, a permission check or a sleep, nor
  // take another lock. Critical sections are written not to throw; should one throw anyway the
  // state may be half-changed, so the process ends at once (status 101) with the lock still held:
  // no thread ever sees that state.
  template <class F>
  auto with_inner(F&& f) -> std::invoke_result_t<F, Inner&> {
    static_assert(!std::is_reference_v<std::invoke_result_t<F, Inner&>>, "results leave the lock as copies");
    std::lock_guard lock(mutex_);
    try {
      return std::forward<F>(f)(inner_);
    } catch (const std::exception& e) {
      failed_under_lock(e.what());
    } catch (...) {
      failed_under_lock("unknown exception");
    }
  }

  [[noreturn]] static void failed_under_lock(const char* what) noexcept;

  // Lock order: the last lock taken. No other lock of the program is taken while it is held, so
  // code holding a lock of its own may still take it.
  std::mutex mutex_;
  Inner inner_;  // guarded by mutex_
  std::atomic<bool> running_{false};
  time::Clock& clock_;
};

// "Sleep 5 s, then one tick", for ever, on the agent's clock. The agent thread's body.
[[noreturn]] void run_loop(std::shared_ptr<Agent> agent, platform::Platform& system);
// The same with given services; returns once `stop` is requested (checked after every sleep).
void run_loop(Agent& agent, const Services& services, std::stop_token stop);

}  // namespace ordovane::agent
