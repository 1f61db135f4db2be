#include "agent/status.h"

namespace ordovane {
namespace {

json::Ordered text_or_null(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

}  // namespace

namespace trace_transport {

TransferStatus absent_service_status() {
  TransferStatus status;
  status.paused = true;
  status.last_error = kTransferNotInitialized;
  return status;
}

json::Ordered to_ordered(const TransferStatus& status) {
  json::Ordered out;
  out["queuedImages"] = status.queued_images;
  out["cachedBytes"] = status.cached_bytes;
  out["memoryBytes"] = status.memory_bytes;
  out["paused"] = status.paused;
  out["lastError"] = text_or_null(status.last_error);
  out["legacyPending"] = status.legacy_pending;
  return out;
}

}  // namespace trace_transport

namespace agent {

json::Ordered to_ordered(const AgentStatus& status) {
  json::Ordered out;
  out["running"] = status.running;
  out["imageTransfer"] = trace_transport::to_ordered(status.image_transfer);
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

std::string to_json_text(const AgentStatus& status) { return json::dump(to_ordered(status)); }

}  // namespace agent
}  // namespace ordovane
