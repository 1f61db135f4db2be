// Work-data requests to the organisation's service: the collection policy fetch, the heartbeat and
// the delivery of queued work events. Each call is one blocking request with an HTTP client of its
// own; none keeps anything, retries, or touches the agent's state or the queue. Called by the agent
// thread (and by tests), never under the agent's lock: the target is the caller's copy. A request
// follows redirects only within the service's origin (a redirect elsewhere fails it, so the caller
// keeps its data) and reads at most `kMaxAnswerBody` of an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/policy.h"
#include "agent/types.h"
#include "common/result.h"
#include "common/version.h"
#include "platform/system_tools.h"

namespace ordovane::sync {

inline constexpr std::string_view kAgentVersion = kVersion;
inline constexpr const char* kPlatform = "macOS";
// Covers name resolution, connecting, sending and the answer (for the policy, its body too).
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
inline constexpr int kMaxRedirects = 5;
// The longest answer body taken from the organisation's service, for work data, the policy and every
// trace request alike. Its answers are a few hundred bytes, the largest a policy, which stays far
// below this even with thousands of excluded applications and domains; several exchanges at once
// with a hostile or broken service answering endless bodies then hold a few MiB, not 64 MiB each.
inline constexpr size_t kMaxAnswerBody = size_t{1} << 20;  // 1 MiB

// Everything one request needs, copied out of the agent.
struct SyncTarget {
  std::string api_base_url;  // paths are appended to it as they stand
  std::string device_token;
  std::string organization_id;
  std::string user_id;
  std::string device_id;

  static SyncTarget make(std::string api_base_url, const config::DeviceCredentials& credentials);
  bool operator==(const SyncTarget&) const = default;
};

// The device's state as the heartbeat reports it, evaluated by the caller just before sending.
struct HeartbeatStatus {
  uint64_t queued_count = 0;
  bool screen_recording = false;
  bool accessibility = false;
  bool collecting = false;
};

// POST "{base}/v1/events" with all `events` in one body. Success means the service took every one;
// it is decided by the status alone, the answer's body is never waited for. An empty list sends
// nothing and succeeds. Error: "event ingest failed: {}".
Result<void> send_events(const SyncTarget& target, const std::vector<types::WorkEvent>& events,
                         std::chrono::milliseconds timeout = kRequestTimeout);

// GET "{base}/v1/agent/policy", read strictly. Errors: "policy request failed: {}" when no answer
// with a status below 400 arrived (a redirect to another origin included); "policy response parse
// failed: {}" when its body could not be read (longer than `kMaxAnswerBody` included) or is not a
// policy.
Result<policy::CollectionPolicy> fetch_policy(const SyncTarget& target,
                                              std::chrono::milliseconds timeout = kRequestTimeout);

// POST "{base}/v1/agent/heartbeat"; the computer's name is asked anew for each one, of
// `computer_name` (the platform's tool unless given). Success is decided by the status alone.
// Error: "heartbeat failed: {}".
Result<void> send_heartbeat(const SyncTarget& target, int64_t policy_version, const HeartbeatStatus& status,
                            const platform::ToolCommand& computer_name,
                            std::chrono::milliseconds timeout = kRequestTimeout);
Result<void> send_heartbeat(const SyncTarget& target, int64_t policy_version, const HeartbeatStatus& status,
                            std::chrono::milliseconds timeout = kRequestTimeout);

}  // namespace ordovane::sync
