// Requests to the organisation's service stay with it. For every kind of request (the work events,
// the heartbeat and the policy; a trace session's registration, a frame, a chunk, a manifest and the
// old episodes' ownership question) the service sends the client on to a second host, on 127.0.0.2,
// that records whatever reaches it and would acknowledge it all: nothing reaches it, nothing counts
// as delivered, and once the service stops redirecting, the data that waited goes to the service.
// And no answer of the service is taken beyond the cap its answers share.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/queue.h"
#include "agent/sync.h"
#include "agent_access.h"
#include "common/http.h"
#include "common/jpeg.h"
#include "fakes/fake_service.h"
#include "sample_events.h"
#include "test_support.h"
#include "trace/migration.h"
#include "trace/trace_cache.h"
#include "trace/trace_transport.h"
#include "trace_fixture.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using fakes::Reply;
using testing::TraceFixture;
using trace_transport::Job;

// Every status a redirect may carry; each keeps the method and the body.
constexpr int kRedirectStatuses[] = {301, 302, 303, 307, 308};
// The upload service's texts for an exchange the service tried to send elsewhere, and for one whose
// answer was longer than the cap.
constexpr const char* kLeftOrigin = "画像送信を中止しました: 送信先が組織のサービス以外へ転送しようとしました";
constexpr const char* kAnswerTooLong = "画像送信を中止しました: サービスの応答が上限 (1 MiB) を超えました";

// The service, and another host that answers every route as the service would: the policy (one of
// its own, so adopting it would show), "ok" to events and heartbeats, "registered", a frame's
// "stored" echoing its frameId and sha256, a chunk's "stored" with the hash of what arrived, a
// manifest's "complete" and "owned" to the ownership question.
class ServiceOrigin : public ::testing::Test {
 protected:
  ServiceOrigin() {
    std::string policy = fakes::kDefaultPolicy;
    policy.replace(policy.find(R"("version":1)"), 11, R"("version":99)");
    elsewhere_.set_replies("GET", "/v1/agent/policy", {Reply::with(200, policy)});
  }

  // Answers `method` `path` at the service by sending the client to the same path at the other host.
  void redirect_away(const std::string& method, const std::string& path, int status = 307) {
    service_.set_replies(method, path, {Reply::redirect(elsewhere_.base_url() + path, status)});
  }
  void stop_redirecting(const std::string& method, const std::string& path) { service_.set_replies(method, path, {}); }

  // The failure text of a request to `path` that the service sent to the other host.
  std::string refused(const std::string& path) const {
    return fmt::format("{0}{1}: redirect to another origin refused (from http://127.0.0.1:{2} to {3}{1})",
                       service_.base_url(), path, service_.port(), elsewhere_.base_url());
  }

  std::vector<fakes::RecordedRequest> at_service(std::string_view path) const {
    auto all = service_.requests();
    std::erase_if(all, [&](const auto& r) { return r.path() != path; });
    return all;
  }

  FakeService service_;
  // Binding it must work: a host the test cannot make is a failure of the test, never a skip.
  FakeService elsewhere_{fakes::Script{}, FakeService::Options{.address = "127.0.0.2"}};
};

// ---- Work data ------------------------------------------------------------------------------------

const config::DeviceCredentials kDevice{
    .device_token = "tok-1", .organization_id = "org-1", .user_id = "user-1", .device_id = "dev-1"};
const platform::ToolCommand kComputerName{"/bin/echo", {"host"}};

TEST_F(ServiceOrigin, WorkDataRequestsRefuseEveryRedirectToAnotherHost) {
  const auto target = sync::SyncTarget::make(service_.base_url(), kDevice);
  struct Kind {
    const char* method;
    const char* path;
    const char* prefix;
    std::function<Result<void>()> send;
  };
  const std::vector<Kind> kinds = {
      {"POST", "/v1/events", "event ingest failed: ",
       [&] { return sync::send_events(target, {testing::work_event("e-1")}); }},
      {"POST", "/v1/agent/heartbeat", "heartbeat failed: ",
       [&] { return sync::send_heartbeat(target, 1, {.queued_count = 1}, kComputerName); }},
      {"GET", "/v1/agent/policy", "policy request failed: ",
       [&]() -> Result<void> {
         auto policy = sync::fetch_policy(target);
         if (!policy) return fail(policy.error());
         return {};
       }},
  };
  for (const auto& kind : kinds) {
    for (int status : kRedirectStatuses) {
      SCOPED_TRACE(fmt::format("{} {} answered {}", kind.method, kind.path, status));
      redirect_away(kind.method, kind.path, status);
      auto sent = kind.send();
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), kind.prefix + refused(kind.path));
    }
  }
  EXPECT_EQ(service_.requests().size(), 15u);
  EXPECT_TRUE(elsewhere_.requests().empty());
}

TEST_F(ServiceOrigin, TheAgentKeepsItsEventsAndItsPolicyUntilTheServiceItselfTakesThem) {
  time::ManualClock clock(time::utc(2025, 3, 1, 9, 0, 0));
  auto agent = agent::Agent::create(service_.base_url(), *queue::Queue::open_in_memory(), kDevice, clock);
  agent->set_running();
  agent::TestAccess::with_inner(*agent, [](agent::TestAccess::Inner& in) {
    EXPECT_TRUE(in.queue.push_event(testing::work_event("e-1")));
    EXPECT_TRUE(in.queue.push_event(testing::work_event("e-2")));
    return 0;
  });
  // The service code the program runs, with a front window that records nothing of its own.
  const agent::Services services{
      .get_context = []() -> Result<helper::HelperContext> { return helper::HelperContext{.app_name = "loginwindow"}; },
      .fetch_policy = [](const sync::SyncTarget& t) { return sync::fetch_policy(t); },
      .send_heartbeat =
          [](const sync::SyncTarget& t, int64_t version, const sync::HeartbeatStatus& status) {
            return sync::send_heartbeat(t, version, status, kComputerName);
          },
      .send_events = [](const sync::SyncTarget& t,
                        const std::vector<types::WorkEvent>& events) { return sync::send_events(t, events); },
      .check_permissions = [] { return permissions::PermissionStatus{true, true, true}; },
  };
  // The next tick fetches the policy, sends the heartbeat and flushes the queue.
  agent::LoopState loop{.ticks = agent::kPolicyFetchEvery - 1};

  redirect_away("GET", "/v1/agent/policy");
  redirect_away("POST", "/v1/agent/heartbeat");
  redirect_away("POST", "/v1/events");
  agent::tick(*agent, loop, services);
  auto status = agent->status();
  EXPECT_EQ(status.queued_events, 2u);
  EXPECT_EQ(status.events_sent, 0u);
  EXPECT_EQ(status.last_sync_at, std::nullopt);
  EXPECT_FALSE(status.policy_synced);
  EXPECT_EQ(status.policy, agent::startup_policy());
  EXPECT_EQ(status.last_error, "event ingest failed: " + refused("/v1/events"));
  EXPECT_EQ(service_.requests().size(), 3u);
  EXPECT_TRUE(elsewhere_.requests().empty());

  stop_redirecting("GET", "/v1/agent/policy");
  stop_redirecting("POST", "/v1/agent/heartbeat");
  stop_redirecting("POST", "/v1/events");
  loop.ticks = 2 * agent::kPolicyFetchEvery - 1;
  agent::tick(*agent, loop, services);
  status = agent->status();
  EXPECT_EQ(status.queued_events, 0u);
  EXPECT_EQ(status.events_sent, 2u);
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_TRUE(status.policy_synced);
  EXPECT_EQ(status.policy.version, 1) << "the service's policy, not the other host's";
  const auto events = at_service("/v1/events");
  ASSERT_EQ(events.size(), 2u);
  const auto delivered = json::parse(events.back().body).value()["events"];
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0]["id"], "e-1");
  EXPECT_EQ(delivered[1]["id"], "e-2");
  EXPECT_EQ(events.back().header("authorization"), "Bearer tok-1");
  EXPECT_TRUE(elsewhere_.requests().empty());
}

// ---- Traces ---------------------------------------------------------------------------------------

constexpr const char* kSession = "ep-6F9619FF-8B86-D011-B42D-00C04FC964FF";

Job trace_job(std::string id, std::string_view operation) {
  Job job;
  job.id = std::move(id);
  job.owner = testing::kOwner;
  job.session = kSession;
  job.started = 1749999990000;
  job.operation = std::string(operation);
  if (operation == trace_transport::kOperationFrame) {
    job.payload = std::string("\xff\xd8\xff\xe0 the screen \xff\xd9", 16);
    job.metadata = {{"frameId", job.id}, {"sha256", trace_transport::hash(job.payload)}, {"app", "Mail"},
                    {"url", "https://mail.example/inbox"}, {"sessionId", kSession}};
  } else if (operation == trace_transport::kOperationChunk) {
    job.payload = "{\"kind\":\"key\",\"windowTitle\":\"見積書\"}\n";
    job.metadata = {{"name", "events"}, {"index", 0}, {"sha256", trace_transport::hash(job.payload)}};
  } else {
    job.metadata = {{"sessionId", kSession}, {"protocolVersion", 2}, {"endedAtMs", 1749999999000},
                    {"frames", json::Value::array()}, {"chunks", json::Value::array()},
                    {"losses", json::Value::array()}};
  }
  return job;
}

// Ids of the jobs waiting in the cache.
std::vector<std::string> cached_ids(const TraceFixture& f) {
  std::vector<std::string> ids;
  for (const auto& entry : fs::directory_iterator(f.cache->dir())) {
    if (entry.path().extension() == ".enc") ids.push_back(entry.path().stem().string());
  }
  return ids;
}

// A worker's handling of a freshly submitted job.
void deliver_live(TraceFixture& f, const Job& job) {
  ASSERT_TRUE(f.service->submit(job));
  auto jobs = f.take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  f.service->deliver(std::move(jobs[0]));
}

struct TraceKind {
  const char* name;
  std::string_view operation;
  const char* method;  // of the request that is redirected
  const char* path;
};
const TraceKind kTraceKinds[] = {
    {"registration", trace_transport::kOperationFrame, "POST", "/v1/trace/session"},
    {"frame", trace_transport::kOperationFrame, "PUT", "/v1/trace/frame"},
    {"chunk", trace_transport::kOperationChunk, "PUT", "/v1/trace/chunk"},
    {"manifest", trace_transport::kOperationManifest, "POST", "/v1/trace/manifest"},
};

TEST_F(ServiceOrigin, NoTraceUploadLeavesTheServiceAndTheJobWaitsInTheCacheUntilItArrives) {
  for (const auto& kind : kTraceKinds) {
    for (int status : kRedirectStatuses) {
      SCOPED_TRACE(fmt::format("{} answered {}", kind.name, status));
      TraceFixture f(service_.base_url());
      const Job job = trace_job("0f8fad5b-d9cb-469f-a165-70867728950e", kind.operation);
      redirect_away(kind.method, kind.path, status);

      // Live, then from the cache while the service still redirects: kept both times.
      deliver_live(f, job);
      EXPECT_EQ(f.service->last_error.copy(), kLeftOrigin);
      EXPECT_EQ(cached_ids(f), std::vector<std::string>{job.id});
      auto retried = f.service->retry();
      ASSERT_FALSE(retried);
      EXPECT_EQ(retried.error(), kLeftOrigin);
      EXPECT_EQ(cached_ids(f), std::vector<std::string>{job.id});
      EXPECT_EQ(f.service->rejected_token.copy(), std::nullopt) << "no refusal of the token";
      EXPECT_FALSE(f.service->paused.load());
      EXPECT_TRUE(elsewhere_.requests().empty());

      // The service answers again: the cached job goes to it, and only then leaves the cache.
      stop_redirecting(kind.method, kind.path);
      const size_t before = service_.requests().size();
      retried = f.service->retry();
      ASSERT_TRUE(retried) << retried.error();
      EXPECT_TRUE(*retried);
      EXPECT_TRUE(cached_ids(f).empty());
      EXPECT_EQ(f.service->last_error.copy(), std::nullopt);
      const auto seen = service_.requests();
      ASSERT_EQ(seen.size(), before + 2);
      const auto& upload = seen.back();
      EXPECT_EQ(upload.path(), kind.operation == trace_transport::kOperationFrame ? "/v1/trace/frame" : kind.path);
      EXPECT_EQ(upload.header("authorization"), fmt::format("Bearer {}", testing::kDeviceToken));
      if (kind.operation == trace_transport::kOperationManifest) {
        EXPECT_EQ(json::parse(upload.body).value(), job.metadata);
      } else {
        EXPECT_EQ(upload.body, job.payload);
      }
    }
  }
  EXPECT_TRUE(elsewhere_.requests().empty());
}

std::string small_jpeg() {
  jpeg::RgbImage image{8, 6, std::string(8 * 6 * 3, '\x50')};
  return jpeg::encode(image, 90).value();
}

TEST_F(ServiceOrigin, TheOldEpisodesOwnershipQuestionStaysWithTheService) {
  TraceFixture f(service_.base_url());
  const fs::path root = f.dir / "legacy" / trace_transport::kLegacyFolder;
  const fs::path folder = root / kSession;
  fs::create_directories(folder / "frames");
  testing::write_file(folder / "episode.json",
                      json::dump(json::Value{{"status", "completed"}, {"endedAtMs", 1700000900000}, {"episodeId", kSession}}));
  std::string events;
  for (int i = 0; i < 2; ++i) {
    const std::string name = fmt::format("{:02}-full.jpg", i);
    testing::write_file(folder / "frames" / name, small_jpeg());
    events += json::dump(json::Value{{"kind", "click"}, {"seq", i}, {"app", "TextEdit"},
                                     {"timestampMs", 1700000000000 + i}, {"screenshotFull", "frames/" + name}}) +
              "\n";
  }
  testing::write_file(folder / "events.jsonl", events);
  const auto target = f.agent->trace_context().value().target;

  for (int status : kRedirectStatuses) {
    SCOPED_TRACE(status);
    redirect_away("POST", "/v1/trace/migration", status);
    auto migrated = trace_transport::migrate_legacy(*f.service, root, target);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), kLeftOrigin);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "frames"), fs::directory_iterator()), 2);
  EXPECT_TRUE(trace_transport::legacy_exists(root));
  EXPECT_EQ(service_.requests().size(), 5u) << "nothing but the questions";
  EXPECT_TRUE(elsewhere_.requests().empty());

  stop_redirecting("POST", "/v1/trace/migration");
  for (int call = 0; call < 5 && trace_transport::legacy_exists(root); ++call) {
    auto migrated = trace_transport::migrate_legacy(*f.service, root, target);
    ASSERT_TRUE(migrated) << migrated.error();
  }
  EXPECT_FALSE(trace_transport::legacy_exists(root));
  EXPECT_TRUE(fs::exists(folder / trace_transport::kMigratedMarker));
  EXPECT_EQ(at_service("/v1/trace/frame").size(), 2u);
  EXPECT_EQ(at_service("/v1/trace/chunk").size(), 1u);
  EXPECT_EQ(at_service("/v1/trace/manifest").size(), 1u);
  EXPECT_TRUE(elsewhere_.requests().empty());
}

// ---- The answer cap -------------------------------------------------------------------------------

// `json_text` with white space before its closing brace, `size` bytes in all.
std::string padded(const std::string& json_text, size_t size) {
  std::string out = json_text;
  out.insert(out.size() - 1, std::string(size - json_text.size(), ' '));
  return out;
}

TEST_F(ServiceOrigin, APolicyLongerThanTheCapIsRefusedWithItsLimit) {
  const auto target = sync::SyncTarget::make(service_.base_url(), kDevice);
  service_.set_replies("GET", "/v1/agent/policy", {Reply::with(200, padded(fakes::kDefaultPolicy, sync::kMaxAnswerBody))});
  auto fits = sync::fetch_policy(target);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->version, 1);

  service_.set_replies("GET", "/v1/agent/policy",
                       {Reply::with(200, padded(fakes::kDefaultPolicy, sync::kMaxAnswerBody + 1))});
  auto longer = sync::fetch_policy(target);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), fmt::format("policy response parse failed: {}/v1/agent/policy: answer body over its limit "
                                        "of 1 MiB",
                                        service_.base_url()));
}

TEST_F(ServiceOrigin, ATraceAnswerLongerThanTheCapIsNoAcknowledgementAndTheJobStaysCached) {
  const Job job = trace_job("7c9e6679-7425-40de-944b-e07fc1f90ae7", trace_transport::kOperationFrame);
  const std::string frame_ack = json::dump(
      json::Value{{"status", "stored"}, {"frameId", job.metadata["frameId"]}, {"sha256", job.metadata["sha256"]}});
  struct Case {
    const char* method;
    const char* path;
    std::string ack;
  };
  for (const auto& c : {Case{"POST", "/v1/trace/session", R"({"status":"registered"})"},
                        Case{"PUT", "/v1/trace/frame", frame_ack}}) {
    SCOPED_TRACE(c.path);
    TraceFixture f(service_.base_url());
    service_.set_replies(c.method, c.path, {Reply::with(200, padded(c.ack, sync::kMaxAnswerBody + 1))});

    // What every trace request meets in the client they all go through.
    http::Request probe;
    probe.method = c.method == std::string("PUT") ? http::Method::put : http::Method::post;
    probe.url = service_.base_url() + c.path;
    auto answer = f.service->client.perform(probe);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().over_limit);
    EXPECT_EQ(answer.error().message, service_.base_url() + c.path + ": answer body over its limit of 1 MiB");

    deliver_live(f, job);
    EXPECT_EQ(f.service->last_error.copy(), kAnswerTooLong);
    EXPECT_EQ(cached_ids(f), std::vector<std::string>{job.id});

    // Up to the cap an answer is read as the acknowledgement it is.
    service_.set_replies(c.method, c.path, {Reply::with(200, padded(c.ack, sync::kMaxAnswerBody))});
    auto retried = f.service->retry();
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(cached_ids(f).empty());
    service_.set_replies(c.method, c.path, {});
  }
}

}  // namespace
}  // namespace ordovane
