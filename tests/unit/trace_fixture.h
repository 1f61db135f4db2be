// What tests of the capture intake, the supervisor and the migration share: an agent that allows
// cloud image capture for one device, an image cache in a temporary folder, an upload service whose
// submitted jobs the test takes out of the channel itself (no workers), and the fake helper's front
// window. Header-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/queue.h"
#include "common/time.h"
#include "fakes/fake_helper_script.h"
#include "agent_access.h"
#include "test_support.h"
#include "trace/trace_cache.h"
#include "trace/trace_transport.h"

namespace ordovane::testing {

inline constexpr const char* kDeviceToken = "device-token-1";
inline constexpr const char* kOwner = "org-1:user-2:dev-3";

inline config::DeviceCredentials trace_device(std::string org = "org-1") {
  return {.device_token = kDeviceToken, .organization_id = std::move(org), .user_id = "user-2", .device_id = "dev-3"};
}

// Changes the agent's state as a policy fetch or a page command would.
template <class F>
void change_agent(agent::Agent& agent, F&& change) {
  agent::TestAccess::with_inner(agent, [&](agent::TestAccess::Inner& in) {
    change(in);
    return 0;
  });
}

// Connects `trace_device(org)` again, with its policy in force at once.
inline void reconnect(agent::Agent& agent, std::string org) {
  agent.configure("http://127.0.0.1:9", trace_device(std::move(org)));
  change_agent(agent, [](auto& in) { in.policy_synced = true; });
}

// Allows cloud image capture around the clock for `trace_device()`.
inline std::shared_ptr<agent::Agent> image_agent(const std::string& base_url, time::Clock& clock) {
  auto agent = agent::Agent::create(base_url, *queue::Queue::open_in_memory(), trace_device(), clock);
  agent->set_running();
  change_agent(*agent, [](auto& in) {
    in.policy.processing_mode = "cloud_image_ocr";
    in.policy.perception_mode = "cloud";
    in.policy.ocr_level = 2;
    in.policy.collection_enabled = true;
    in.policy.active_hours = {.start = "00:00", .end = "23:59", .timezone = "UTC"};
    in.policy_synced = true;
  });
  return agent;
}

inline trace_cache::Key test_key() {
  trace_cache::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i + 1);
  return key;
}

// A service over a real cache in `dir`, without workers: the test takes the submitted jobs from the
// channel (`take_jobs`), which holds many more than any test submits.
class TraceFixture {
 public:
  explicit TraceFixture(std::string base_url = "http://127.0.0.1:9",
                        time::TimePoint start = time::TimePoint(std::chrono::milliseconds(1'750'000'000'000)))
      : clock(start), helper(dir / "helper.json") {
    agent = image_agent(base_url, clock);
    auto opened = trace_cache::Cache::with_key(trace_cache::folder_in(dir / "data"), test_key(), clock);
    if (!opened) throw std::runtime_error(opened.error());
    cache = std::make_shared<trace_cache::Cache>(std::move(*opened));
    auto [sender, receiver] = trace_transport::bounded_channel<trace_transport::Job>(4096);
    receiver_.emplace(std::move(receiver));
    trace_transport::Pacing pacing;
    pacing.clock = &clock;
    service = std::make_shared<trace_transport::Service>(std::move(sender), agent, cache, trace_transport::Client{},
                                                         pacing);
    front();
  }

  // The front window the fake helper reports.
  void front(const std::string& app = "TextEdit", std::optional<std::string> url = std::nullopt,
             std::optional<std::string> title = std::nullopt, double idle = 1.5) {
    nlohmann::json context = {{"appName", app}, {"idleSeconds", idle}};
    if (url) context["url"] = *url;
    if (title) context["windowTitle"] = *title;
    helper.answer_text("context", context.dump());
  }
  void helper_fails(const std::string& text) { helper.answer("context", {{"stderr", text}, {"exit", 1}}); }

  // Every job submitted since the last call, in submission order.
  std::vector<trace_transport::Job> take_jobs() {
    std::vector<trace_transport::Job> jobs;
    while (service->sender.size() > 0) jobs.push_back(*receiver_->receive());
    return jobs;
  }

  TempDir dir;
  time::ManualClock clock;
  fakes::FakeHelperScript helper;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<trace_cache::Cache> cache;
  std::shared_ptr<trace_transport::Service> service;

 private:
  std::optional<trace_transport::JobReceiver> receiver_;
};

}  // namespace ordovane::testing
