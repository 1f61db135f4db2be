#include "agent/agent.h"

#include <algorithm>
#include <cstdlib>

#include "agent/classify.h"
#include "common/ids.h"
#include "common/exit.h"
#include "common/guard.h"
#include "common/log.h"

namespace ordovane::agent {
namespace {

constexpr std::chrono::seconds kOneDay{86'400};

bool same_identity(const config::DeviceCredentials& a, const config::DeviceCredentials& b) {
  return a.organization_id == b.organization_id && a.user_id == b.user_id && a.device_id == b.device_id;
}

bool belongs_to(const types::WorkEvent& event, const sync::SyncTarget& target) {
  return event.organization_id == target.organization_id && event.user_id == target.user_id &&
         event.device_id == target.device_id;
}

Segment open_segment(const helper::HelperContext& sample, const std::optional<std::string>& domain,
                     time::TimePoint now, bool active) {
  return Segment{
      .id = ids::uuid_v4(),
      .app_name = sample.app_name,
      .bundle_id = sample.bundle_id,
      .window_title = sample.window_title,
      .url = sample.url,
      .domain = domain,
      .started_at = now,
      .active = active,
  };
}

// Address, bundle identifier and domain are not compared: a new page in the same window goes on.
bool segment_ends(const Segment& segment, const helper::HelperContext& sample, bool active, time::TimePoint now) {
  return segment.app_name != sample.app_name || segment.window_title != sample.window_title ||
         segment.active != active || time::whole_seconds(segment.started_at, now) > kSegmentAgeLimitSeconds;
}

}  // namespace

// ---- Agent ---------------------------------------------------------------------------------------

std::optional<sync::SyncTarget> Agent::Inner::sync_target() const {
  if (!credentials) return std::nullopt;
  return sync::SyncTarget::make(api_base_url, *credentials);
}

policy::CollectionPolicy startup_policy() {
  policy::CollectionPolicy p;
  p.version = 0;
  p.processing_mode = "";
  p.active_hours = {.start = "00:00", .end = "23:59", .timezone = "Asia/Tokyo"};
  p.excluded_apps = {};
  p.excluded_domains = {};
  p.collect_window_title = true;
  p.store_full_url = false;
  p.anonymize_users = true;
  p.retention_days = 90;
  p.collection_enabled = true;
  p.ocr_level = 2;
  p.perception_mode = "cloud";
  return p;
}

Agent::Agent(std::string api_base_url, queue::Queue queue, std::optional<config::DeviceCredentials> credentials,
             time::Clock& clock)
    : inner_{.api_base_url = std::move(api_base_url),
             .policy = startup_policy(),
             .credentials = std::move(credentials),
             .segment = std::nullopt,
             .current_app = std::nullopt,
             .last_sync_at = std::nullopt,
             .last_error = std::nullopt,
             .queue = std::move(queue),
             .events_sent = 0,
             .policy_synced = false},
      clock_(clock) {}

std::shared_ptr<Agent> Agent::create(std::string api_base_url, queue::Queue queue,
                                     std::optional<config::DeviceCredentials> credentials, time::Clock& clock) {
  return std::shared_ptr<Agent>(new Agent(std::move(api_base_url), std::move(queue), std::move(credentials), clock));
}

void Agent::failed_under_lock(const char* what) noexcept {
  log::linef("agent state left inconsistent by a failure under its lock, stopping: {}", what);
  program_exit::finish(101);
}

void Agent::configure(std::string api_base_url, config::DeviceCredentials credentials) {
  with_inner([&](Inner& in) {
    if (!in.credentials || !same_identity(*in.credentials, credentials)) in.segment.reset();
    in.api_base_url = std::move(api_base_url);
    in.credentials = std::move(credentials);
    in.policy_synced = false;
  });
}

void Agent::disconnect() {
  with_inner([](Inner& in) {
    in.credentials.reset();
    in.segment.reset();
    in.policy_synced = false;
  });
}

bool Agent::is_connected() {
  return with_inner([](Inner& in) { return in.credentials.has_value(); });
}

std::optional<TraceContext> Agent::trace_context() {
  return with_inner([this](Inner& in) -> std::optional<TraceContext> {
    if (!running()) return std::nullopt;
    if (!in.policy_synced) return std::nullopt;
    if (in.policy.processing_mode != "cloud_image_ocr") return std::nullopt;
    if (in.policy.perception_mode != "cloud") return std::nullopt;
    if (in.policy.ocr_level < 2) return std::nullopt;
    auto target = in.sync_target();
    if (!target) return std::nullopt;
    return TraceContext{std::move(*target), in.policy};
  });
}

std::optional<std::string> Agent::app_bundle(std::string_view app_name) {
  return with_inner([&](Inner& in) { return in.queue.app_bundle(app_name); });
}

void Agent::remember_bundle(std::string_view app_name, std::string_view bundle_id) {
  with_inner([&](Inner& in) { (void)in.queue.set_app_bundle(app_name, bundle_id); });
}

AgentStatus Agent::status() {
  return with_inner([this](Inner& in) {
    AgentStatus s;
    s.queued_events = in.queue.count();
    s.running = running();
    s.connected = in.credentials.has_value();
    if (in.credentials) s.device_id = in.credentials->device_id;
    s.api_url = in.api_base_url;
    s.policy = in.policy;
    s.policy_synced = in.policy_synced;
    s.events_sent = in.events_sent;
    s.current_app = in.current_app;
    s.last_sync_at = in.last_sync_at;
    s.last_error = in.last_error;
    return s;
  });
}

std::vector<queue::Usage> Agent::today_usage() {
  auto today = time::local_date(clock_.now_utc());
  return with_inner([&](Inner& in) { return in.queue.usage_for(today); });
}

std::vector<queue::Usage> Agent::today_domain_usage() {
  auto today = time::local_date(clock_.now_utc());
  return with_inner([&](Inner& in) { return in.queue.domain_usage_for(today); });
}

int64_t Agent::today_active_seconds() {
  auto today = time::local_date(clock_.now_utc());
  return with_inner([&](Inner& in) { return in.queue.active_seconds_for(today); });
}

int64_t Agent::yesterday_total() {
  auto yesterday = time::local_date(clock_.now_utc() - kOneDay);
  auto rows = with_inner([&](Inner& in) { return in.queue.usage_for(yesterday); });
  int64_t total = 0;
  for (const auto& row : rows) {
    if (!classify::is_excluded_system_app(row.name)) total += row.seconds;
  }
  return total;
}

// ---- The sampling loop ---------------------------------------------------------------------------

Services real_services(platform::Platform& system) {
  return Services{
      .get_context = [] { return helper::get_context(); },
      .fetch_policy = [](const sync::SyncTarget& target) { return sync::fetch_policy(target); },
      .send_heartbeat =
          [&tools = system.tools](const sync::SyncTarget& target, int64_t version, const sync::HeartbeatStatus& status) {
            return sync::send_heartbeat(target, version, status, tools.computer_name);
          },
      .send_events = [](const sync::SyncTarget& target, const std::vector<types::WorkEvent>& events) {
        return sync::send_events(target, events);
      },
      .check_permissions = [&asked = system.permissions] { return permissions::check(asked); },
  };
}

struct Agent::Loop {
  // What a heartbeat tick takes out of the state in one critical section.
  struct Snapshot {
    sync::SyncTarget target;
    int64_t version = 0;
    sync::HeartbeatStatus heartbeat;
    Result<std::vector<std::string>> payloads = std::vector<std::string>{};
  };

  static void tick(Agent& agent, LoopState& state, const Services& services);
  static void fetch_policy(Agent& agent, const Services& services);
  static void sample(Agent& agent, const Services& services);
  static void heartbeat(Agent& agent, const Services& services);
  static void flush(Agent& agent, const Services& services, const sync::SyncTarget& target, bool heartbeat_ok,
                    Result<std::vector<std::string>> payloads);
  static void close_segment(Inner& in, time::TimePoint now);
};

// Takes the open segment out of the state and, when it lasted 3 whole seconds or more and a device
// is connected, adds it to the daily totals and queues its work event, as the policy in force now
// allows. REQUIRES: the agent's mutex is held.
void Agent::Loop::close_segment(Inner& in, time::TimePoint now) {
  std::optional<Segment> taken = std::exchange(in.segment, std::nullopt);
  if (!taken || !in.credentials) return;
  const Segment& segment = *taken;
  const int64_t elapsed = time::whole_seconds(segment.started_at, now);
  if (elapsed < kShortestRecordedSeconds) return;
  const int64_t seconds = std::min(elapsed, kRecordedSecondsCap);
  const std::string date = time::local_date(segment.started_at);

  types::WorkEvent event;
  event.id = segment.id;
  event.organization_id = in.credentials->organization_id;
  event.user_id = in.credentials->user_id;
  event.device_id = in.credentials->device_id;
  event.started_at = time::rfc3339_ms(segment.started_at);
  event.ended_at = time::rfc3339_ms(now);
  event.duration_seconds = seconds;
  event.app_name = segment.app_name;
  if (in.policy.collect_window_title) event.window_title = segment.window_title;
  if (in.policy.store_full_url) event.url = segment.url;
  event.domain = segment.domain;
  event.is_active = segment.active;

  // One commit for the whole close instead of one per write. The totals are a convenience for the
  // page; losing one must not cost the work event.
  auto committed = in.queue.batch([&] {
    (void)in.queue.record_usage(date, segment.app_name, seconds);
    if (segment.domain) (void)in.queue.record_domain_usage(date, *segment.domain, seconds);
    if (segment.bundle_id) (void)in.queue.set_app_bundle(segment.app_name, *segment.bundle_id);
    if (segment.active) (void)in.queue.record_active_seconds(date, seconds);
    if (auto queued = in.queue.push_event(event); !queued) in.last_error = queued.error();
  });
  if (!committed) in.last_error = committed.error();
}

void Agent::Loop::fetch_policy(Agent& agent, const Services& services) {
  auto target = agent.with_inner([](Inner& in) { return in.sync_target(); });
  if (!target) return;
  auto fetched = services.fetch_policy(*target);
  agent.with_inner([&](Inner& in) {
    // An answer for a connection that has since been replaced is not this one's, and neither is
    // its failure.
    if (in.sync_target() != target) return;
    if (!fetched) {
      in.last_error = fetched.error();
      return;
    }
    in.policy = std::move(*fetched);
    in.policy_synced = true;
  });
}

void Agent::Loop::sample(Agent& agent, const Services& services) {
  auto sample = services.get_context();
  if (!sample) {
    agent.with_inner([&](Inner& in) { in.last_error = sample.error(); });
    return;
  }
  const time::TimePoint now = agent.clock().now_utc();
  const bool active = sample->idle_seconds < kIdleThresholdSeconds;
  std::optional<std::string> domain;
  if (sample->url) domain = types::normalize_domain(*sample->url);

  agent.with_inner([&](Inner& in) {
    in.current_app = sample->app_name;
    std::optional<std::string_view> domain_view;
    if (domain) domain_view = *domain;
    if (classify::is_excluded_system_app(sample->app_name) ||
        !in.policy.should_collect(sample->app_name, domain_view, now)) {
      close_segment(in, now);
      return;
    }
    if (in.segment) {
      if (!segment_ends(*in.segment, *sample, active, now)) return;
      close_segment(in, now);
    }
    in.segment = open_segment(*sample, domain, now, active);
  });
}

void Agent::Loop::heartbeat(Agent& agent, const Services& services) {
  // Asked before the lock: the operating system's answer needs nothing of the agent's state, and
  // may take its time.
  const auto permissions = services.check_permissions();
  auto snapshot = agent.with_inner([&](Inner& in) -> std::optional<Snapshot> {
    auto target = in.sync_target();
    if (!target) return std::nullopt;
    Snapshot s;
    s.target = std::move(*target);
    s.heartbeat.queued_count = in.queue.count();
    s.heartbeat.screen_recording = permissions.screen_recording;
    s.heartbeat.accessibility = permissions.accessibility;
    s.heartbeat.collecting = permissions.screen_recording && permissions.accessibility &&
                             in.policy.collection_enabled && in.policy.within_active_hours(agent.clock());
    s.version = in.policy.version;
    // Only the stored texts are copied under the lock; reading them as events comes after it.
    s.payloads = in.queue.load_payloads();
    return s;
  });
  if (!snapshot) return;

  const bool heartbeat_ok =
      services.send_heartbeat(snapshot->target, snapshot->version, snapshot->heartbeat).has_value();
  flush(agent, services, snapshot->target, heartbeat_ok, std::move(snapshot->payloads));
}

// The upload of a heartbeat tick: everything queued for this account goes out in one request, and
// only what the service took is deleted.
void Agent::Loop::flush(Agent& agent, const Services& services, const sync::SyncTarget& target, bool heartbeat_ok,
                        Result<std::vector<std::string>> payloads) {
  if (!payloads) {
    agent.with_inner([&](Inner& in) { in.last_error = payloads.error(); });
    return;
  }
  // Rows queued under another connection stay until that device connects again (or the trim drops
  // them): their titles and addresses belong to that account, not this one.
  std::vector<types::WorkEvent> events;
  for (auto& event : queue::parse_events(*payloads)) {
    if (belongs_to(event, target)) events.push_back(std::move(event));
  }
  payloads->clear();
  if (events.empty()) {
    if (!heartbeat_ok) return;
    auto now = time::rfc3339_ms(agent.clock().now_utc());
    agent.with_inner([&](Inner& in) { in.last_sync_at = now; });
    return;
  }

  auto sent = services.send_events(target, events);
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& event : events) ids.push_back(event.id);
  agent.with_inner([&](Inner& in) {
    if (!sent) {
      in.last_error = sent.error();
      return;
    }
    if (auto removed = in.queue.remove(ids); !removed) {
      in.last_error = removed.error();
      return;
    }
    in.events_sent += ids.size();
    in.last_sync_at = time::rfc3339_ms(agent.clock().now_utc());
    in.last_error.reset();
  });
}

void Agent::Loop::tick(Agent& agent, LoopState& state, const Services& services) {
  if (!agent.running()) return;
  if (!agent.is_connected()) return;
  const uint64_t t = ++state.ticks;
  if (t == 1 || t % kPolicyFetchEvery == 0) fetch_policy(agent, services);
  sample(agent, services);
  if (t % kFlushEvery == 0) heartbeat(agent, services);
}

void tick(Agent& agent, LoopState& state, const Services& services) { Agent::Loop::tick(agent, state, services); }

void run_loop(Agent& agent, const Services& services, std::stop_token stop) {
  LoopState state;
  while (true) {
    agent.clock().sleep_for(kTickSleep);
    if (stop.stop_requested()) return;
    guard::log_throws("agent tick failed", [&] { tick(agent, state, services); });
  }
}

void run_loop(std::shared_ptr<Agent> agent, platform::Platform& system) {
  const Services services = real_services(system);
  while (true) run_loop(*agent, services, std::stop_token{});
}

}  // namespace ordovane::agent
