// What the page sees of the activity agent: `agent::AgentStatus`, assembled by `agent::Agent::status`,
// and the image transfer's part of it, `trace_transport::TransferStatus`.
//
// The image transfer's record lives here, below the trace pipeline, because the agent's status
// carries it while the trace pipeline is built on the agent. The agent knows nothing of the upload
// service: its status carries the state of an absent one (`absent_service_status`), and the code
// that holds both the agent and the upload service puts the service's own state in its place, after
// the agent's lock is released.
//
// Plain values; the writers never throw on bad text (invalid UTF-8 is replaced).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/policy.h"
#include "common/json.h"

namespace ordovane::trace_transport {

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

json::Ordered to_ordered(const TransferStatus& status);

}  // namespace ordovane::trace_transport

namespace ordovane::agent {

// Fields in the order of their JSON keys; every optional is written as `null` when absent.
struct AgentStatus {
  bool running = false;
  trace_transport::TransferStatus image_transfer = trace_transport::absent_service_status();
  bool connected = false;
  std::optional<std::string> device_id;
  std::string api_url;
  policy::CollectionPolicy policy;
  bool policy_synced = false;
  uint64_t queued_events = 0;
  uint64_t events_sent = 0;
  std::optional<std::string> current_app;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;

  bool operator==(const AgentStatus&) const = default;
};

json::Ordered to_ordered(const AgentStatus& status);
// Compact JSON, non-ASCII unescaped.
std::string to_json_text(const AgentStatus& status);

}  // namespace ordovane::agent
