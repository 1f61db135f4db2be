// What the page sees of the activity agent: `agent::AgentStatus`, assembled by `agent::Agent::status`.
//
// The page's status record also carries the image transfer's state, which belongs to the upload
// service built on top of the agent; the agent knows nothing of it. Its writer takes that state as
// JSON from whoever holds both (the shell, which reads it after the agent's lock was released) and
// puts it in its place in the record.
//
// Plain values; the writers never throw on bad text (invalid UTF-8 is replaced).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/policy.h"
#include "common/json.h"

namespace ordovane::agent {

// Fields in the order of their JSON keys; every optional is written as `null` when absent.
struct AgentStatus {
  bool running = false;
  // "imageTransfer" comes here, filled in by the writer's caller.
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

// The page's twelve keys in order: "running", then `image_transfer` as "imageTransfer", then the
// agent's other fields.
json::Ordered to_ordered(const AgentStatus& status, json::Ordered image_transfer);
// Compact JSON, non-ASCII unescaped.
std::string to_json_text(const AgentStatus& status, json::Ordered image_transfer);

}  // namespace ordovane::agent
