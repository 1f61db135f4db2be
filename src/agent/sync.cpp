#include "agent/sync.h"

#include <fmt/format.h>

#include "agent/device_info.h"
#include "common/http.h"
#include "common/json.h"

namespace ordovane::sync {
namespace {

http::Request work_data_request(const SyncTarget& target, http::Method method, const char* path,
                                std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = method;
  request.url = target.api_base_url + path;
  request.headers.push_back({"authorization", "Bearer " + target.device_token});
  request.timeout = timeout;
  request.max_redirects = kMaxRedirects;
  request.max_body = kMaxAnswerBody;
  return request;
}

// Keys in ascending byte order come from writing a generic value.
Result<void> post_json(const SyncTarget& target, const char* path, const json::Value& body,
                       std::chrono::milliseconds timeout) {
  http::Request request = work_data_request(target, http::Method::post, path, timeout);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dump(body);
  request.status_only = true;
  auto answer = http::perform(request);
  if (!answer) return fail(answer.error().kind == http::Error::Kind::status
                               ? fmt::format("{}: status code {}", answer.error().url, answer.error().status)
                               : answer.error().message);
  return {};
}

}  // namespace

SyncTarget SyncTarget::make(std::string api_base_url, const config::DeviceCredentials& credentials) {
  return SyncTarget{std::move(api_base_url), credentials.device_token, credentials.organization_id,
                    credentials.user_id, credentials.device_id};
}

Result<void> send_events(const SyncTarget& target, const std::vector<types::WorkEvent>& events,
                         std::chrono::milliseconds timeout) {
  if (events.empty()) return {};
  json::Value list = json::Value::array();
  for (const auto& event : events) list.push_back(types::to_json_value(event));
  json::Value body = json::Value::object();
  body["events"] = std::move(list);
  if (auto sent = post_json(target, "/v1/events", body, timeout); !sent) {
    return fail(fmt::format("event ingest failed: {}", sent.error()));
  }
  return {};
}

Result<policy::CollectionPolicy> fetch_policy(const SyncTarget& target, std::chrono::milliseconds timeout) {
  auto answer = http::perform(work_data_request(target, http::Method::get, "/v1/agent/policy", timeout));
  if (!answer) {
    const http::Error& e = answer.error();
    switch (e.kind) {
      case http::Error::Kind::status:
        return fail(fmt::format("policy request failed: {}: status code {}", e.url, e.status));
      case http::Error::Kind::body:
        // The body is read by the JSON reader, so a broken body is its failure; only the time-out
        // and the length limit are reported as themselves.
        if (e.timed_out || e.over_limit) return fail(fmt::format("policy response parse failed: {}", e.message));
        return fail(fmt::format("policy response parse failed: Failed to read JSON: {}", e.message));
      case http::Error::Kind::request:
        return fail(fmt::format("policy request failed: {}", e.message));
    }
  }
  auto policy = policy::parse_policy(answer->body);
  if (!policy) return fail(fmt::format("policy response parse failed: Failed to read JSON: {}", policy.error()));
  return std::move(*policy);
}

Result<void> send_heartbeat(const SyncTarget& target, int64_t policy_version, const HeartbeatStatus& status,
                            const platform::ToolCommand& computer_name, std::chrono::milliseconds timeout) {
  const json::Value body = {
      {"accessibility", status.accessibility},
      {"agentVersion", kAgentVersion},
      {"collecting", status.collecting},
      {"deviceId", target.device_id},
      {"hostname", device_info::hostname(computer_name)},
      {"organizationId", target.organization_id},
      {"platform", kPlatform},
      {"policyVersion", policy_version},
      {"queuedCount", status.queued_count},
      {"screenRecording", status.screen_recording},
      {"userId", target.user_id},
  };
  if (auto sent = post_json(target, "/v1/agent/heartbeat", body, timeout); !sent) {
    return fail(fmt::format("heartbeat failed: {}", sent.error()));
  }
  return {};
}

Result<void> send_heartbeat(const SyncTarget& target, int64_t policy_version, const HeartbeatStatus& status,
                            std::chrono::milliseconds timeout) {
  return send_heartbeat(target, policy_version, status, platform::default_system_tools().computer_name, timeout);
}

}  // namespace ordovane::sync
