#include "agent/status.h"

#include <utility>

namespace ordovane::agent {
namespace {

json::Ordered text_or_null(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

}  // namespace

json::Ordered to_ordered(const AgentStatus& status, json::Ordered image_transfer) {
  json::Ordered out;
  out["running"] = status.running;
  out["imageTransfer"] = std::move(image_transfer);
  out["connected"] = status.connected;
  out["deviceId"] = text_or_null(status.device_id);
  out["apiUrl"] = status.api_url;
  out["policy"] = policy::to_ordered(status.policy);
  out["policySynced"] = status.policy_synced;
  out["queuedEvents"] = status.queued_events;
  out["eventsSent"] = status.events_sent;
  out["currentApp"] = text_or_null(status.current_app);
  out["lastSyncAt"] = text_or_null(status.last_sync_at);
  out["lastError"] = text_or_null(status.last_error);
  return out;
}

std::string to_json_text(const AgentStatus& status, json::Ordered image_transfer) {
  return json::dump(to_ordered(status, std::move(image_transfer)));
}

}  // namespace ordovane::agent
