#include "agent/status.h"

#include <gtest/gtest.h>

#include "shell/agent_commands.h"
#include "trace/trace_transport.h"

namespace ordovane {
namespace {

TEST(TransferStatus, AnAbsentServiceUntilTheServicesOwnStateIsPutIn) {
  shell::PageStatus status;  // as the agent's status alone leaves it
  EXPECT_EQ(json::dump(trace_transport::to_ordered(status.image_transfer)),
            R"({"queuedImages":0,"cachedBytes":0,"memoryBytes":0,"paused":true,)"
            R"("lastError":"画像送信の初期化が必要です","legacyPending":false})");

  trace_transport::TransferStatus service;
  service.queued_images = 3;
  service.cached_bytes = 4096;
  service.memory_bytes = 7;
  status.image_transfer = service;
  EXPECT_EQ(json::dump(trace_transport::to_ordered(status.image_transfer)),
            R"({"queuedImages":3,"cachedBytes":4096,"memoryBytes":7,"paused":false,"lastError":null,)"
            R"("legacyPending":false})");
}

TEST(AgentStatusJson, TwelveKeysInOrderNullsWrittenNonAsciiUnescaped) {
  agent::AgentStatus status;
  status.running = true;
  const auto transfer = [] { return trace_transport::to_ordered(trace_transport::absent_service_status()); };
  status.api_url = "https://api.example.test";
  status.policy.active_hours = {"00:00", "23:59", "Asia/Tokyo"};
  status.policy.perception_mode = "cloud";
  status.queued_events = 12;
  status.events_sent = 18446744073709551615u;
  status.current_app = "メモ";
  EXPECT_EQ(agent::to_json_text(status, transfer()),
            R"({"running":true,)"
            R"("imageTransfer":{"queuedImages":0,"cachedBytes":0,"memoryBytes":0,"paused":true,)"
            R"("lastError":"画像送信の初期化が必要です","legacyPending":false},)"
            R"("connected":false,"deviceId":null,"apiUrl":"https://api.example.test",)"
            R"("policy":{"version":0,"processingMode":"","activeHours":{"start":"00:00","end":"23:59",)"
            R"("timezone":"Asia/Tokyo"},"excludedApps":[],"excludedDomains":[],"collectWindowTitle":false,)"
            R"("storeFullUrl":false,"anonymizeUsers":false,"retentionDays":0,"collectionEnabled":false,)"
            R"("ocrLevel":0,"perceptionMode":"cloud"},)"
            R"("policySynced":false,"queuedEvents":12,"eventsSent":18446744073709551615,)"
            R"("currentApp":"メモ","lastSyncAt":null,"lastError":null})");

  status.connected = true;
  status.device_id = "dev-1";
  status.last_sync_at = "2025-03-01T09:15:30.250Z";
  status.last_error = std::string("bad \xff byte");
  auto text = agent::to_json_text(status, transfer());
  EXPECT_NE(text.find(R"("connected":true,"deviceId":"dev-1",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("lastSyncAt":"2025-03-01T09:15:30.250Z","lastError":"bad � byte"})"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace ordovane
