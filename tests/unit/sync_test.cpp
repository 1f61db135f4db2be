#include "agent/sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/device_info.h"
#include "fakes/fake_service.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Mode;
using fakes::Reply;

sync::SyncTarget target_for(const std::string& base, std::string token = "tok-123") {
  return sync::SyncTarget::make(base, {std::move(token), "org-1", "user-1", "dev-1"});
}

std::vector<types::WorkEvent> two_events() {
  types::WorkEvent full;
  full.id = "7d1f3c1e-0000-4000-8000-000000000001";
  full.organization_id = "org-1";
  full.user_id = "user-1";
  full.device_id = "dev-1";
  full.started_at = "2024-05-01T09:00:00.000Z";
  full.ended_at = "2024-05-01T09:00:30.500Z";
  full.duration_seconds = 30;
  full.app_name = "Safari";
  full.window_title = "見積書 – 山田";
  full.url = "https://example.com/a?b=1";
  full.domain = "example.com";
  full.is_active = true;
  types::WorkEvent bare = full;
  bare.id = "7d1f3c1e-0000-4000-8000-000000000002";
  bare.app_name = "Finder";
  bare.window_title.reset();
  bare.url.reset();
  bare.domain.reset();
  bare.is_active = false;
  return {full, bare};
}

TEST(Sync, EventsBodyAndHeaders) {
  FakeService service;
  ASSERT_TRUE(sync::send_events(target_for(service.base_url()), two_events()));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/events");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  // Keys of every object in ascending byte order, the events in the order given.
  EXPECT_EQ(seen[0].body,
            R"({"events":[{"appName":"Safari","deviceId":"dev-1","domain":"example.com","durationSeconds":30,)"
            R"("endedAt":"2024-05-01T09:00:30.500Z","id":"7d1f3c1e-0000-4000-8000-000000000001","isActive":true,)"
            R"("organizationId":"org-1","startedAt":"2024-05-01T09:00:00.000Z","url":"https://example.com/a?b=1",)"
            R"("userId":"user-1","windowTitle":"見積書 – 山田"},)"
            R"({"appName":"Finder","deviceId":"dev-1","durationSeconds":30,"endedAt":"2024-05-01T09:00:30.500Z",)"
            R"("id":"7d1f3c1e-0000-4000-8000-000000000002","isActive":false,"organizationId":"org-1",)"
            R"("startedAt":"2024-05-01T09:00:00.000Z","userId":"user-1"}]})");
}

TEST(Sync, EmptyEventListSendsNothing) {
  FakeService service;
  EXPECT_TRUE(sync::send_events(target_for(service.base_url()), {}));
  EXPECT_TRUE(service.requests().empty());
}

TEST(Sync, HeartbeatBodyAndHeaders) {
  FakeService service;
  sync::HeartbeatStatus status{5000, false, true, false};
  ASSERT_TRUE(sync::send_heartbeat(target_for(service.base_url()), -1, status));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/agent/heartbeat");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  const json::Value hostname = device_info::hostname();
  EXPECT_EQ(seen[0].body, R"({"accessibility":true,"agentVersion":"0.1.31","collecting":false,"deviceId":"dev-1",)"
                          R"("hostname":)" + hostname.dump() +
                              R"(,"organizationId":"org-1","platform":"macOS","policyVersion":-1,)"
                              R"("queuedCount":5000,"screenRecording":false,"userId":"user-1"})");
}

TEST(Sync, PolicyIsFetchedWithoutContentTypeAndReadStrictly) {
  FakeService service;
  auto fetched = sync::fetch_policy(target_for(service.base_url()));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, *policy::parse_policy(fakes::kDefaultPolicy));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/agent/policy");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
  EXPECT_EQ(seen[0].body, "");

  // Keys the policy does not know are skipped, whatever their value.
  std::string extended = fakes::kDefaultPolicy;
  extended.insert(1, R"("future":{"nested":[1,null]},)");
  service.set_replies("GET", "/v1/agent/policy", {Reply::with(200, extended + "\n")});
  auto with_unknown = sync::fetch_policy(target_for(service.base_url()));
  ASSERT_TRUE(with_unknown) << with_unknown.error();
  EXPECT_EQ(*with_unknown, *fetched);
}

TEST(Sync, PathsAreAppendedToTheBaseAsTheyStand) {
  FakeService service;
  auto target = target_for(service.base_url() + "/");
  auto events = sync::send_events(target, two_events());
  ASSERT_FALSE(events);  // the fake serves no "//v1/events"
  EXPECT_EQ(events.error(), "event ingest failed: " + service.base_url() + "//v1/events: status code 404");
  (void)sync::send_heartbeat(target, 1, {});
  (void)sync::fetch_policy(target);
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "//v1/events");
  EXPECT_EQ(seen[1].target, "//v1/agent/heartbeat");
  EXPECT_EQ(seen[2].target, "//v1/agent/policy");
}

TEST(Sync, StatusDecidesSuccessAndErrorTexts) {
  FakeService service;
  const std::string base = service.base_url();
  auto target = target_for(base);
  for (int status : {200, 201, 204}) {
    for (const char* body : {"", "not json at all", R"({"accepted":false})"}) {
      service.set_replies("POST", "/v1/events", {Reply::with(status, body)});
      service.set_replies("POST", "/v1/agent/heartbeat", {Reply::with(status, body)});
      EXPECT_TRUE(sync::send_events(target, two_events())) << status << " " << body;
      EXPECT_TRUE(sync::send_heartbeat(target, 3, {})) << status << " " << body;
    }
  }

  service.set_replies("POST", "/v1/events", {Reply::with(401, R"({"error":"unauthorized"})")});
  service.set_replies("POST", "/v1/agent/heartbeat", {Reply::with(500)});
  service.set_replies("GET", "/v1/agent/policy", {Reply::with(500, fakes::kDefaultPolicy)});
  auto events = sync::send_events(target, two_events());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "event ingest failed: " + base + "/v1/events: status code 401");
  auto heartbeat = sync::send_heartbeat(target, 3, {});
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(heartbeat.error(), "heartbeat failed: " + base + "/v1/agent/heartbeat: status code 500");
  auto policy = sync::fetch_policy(target);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), "policy request failed: " + base + "/v1/agent/policy: status code 500");
}

TEST(Sync, UnreadablePolicyBodies) {
  FakeService service;
  auto target = target_for(service.base_url());
  const std::string prefix = "policy response parse failed: Failed to read JSON: ";
  const std::string bodies[] = {
      "",
      std::string(fakes::kDefaultPolicy) + " {}",
      std::string(fakes::kDefaultPolicy) + "x",
      R"({"version":1})",
      R"([1,2])",
  };
  for (const auto& body : bodies) {
    service.set_replies("GET", "/v1/agent/policy", {Reply::with(200, body)});
    auto r = sync::fetch_policy(target);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), prefix.size()) << body;
  }
}

TEST(Sync, ServiceThatNeverAnswersTimesOut) {
  FakeService service;
  Reply silent;
  silent.mode = Mode::never_answer;
  for (const char* method_path : {"POST /v1/events", "POST /v1/agent/heartbeat", "GET /v1/agent/policy"}) {
    std::string_view mp = method_path;
    service.set_replies(std::string(mp.substr(0, mp.find(' '))), std::string(mp.substr(mp.find(' ') + 1)), {silent});
  }
  auto target = target_for(service.base_url());
  struct Case {
    Result<void> outcome;
    std::string prefix;
  };
  auto policy = sync::fetch_policy(target, 300ms);
  const Case cases[] = {
      {sync::send_events(target, two_events(), 300ms), "event ingest failed: " + target.api_base_url + "/v1/events: "},
      {sync::send_heartbeat(target, 1, {}, 300ms), "heartbeat failed: " + target.api_base_url + "/v1/agent/heartbeat: "},
      {policy ? Result<void>{} : Result<void>(fail(policy.error())),
       "policy request failed: " + target.api_base_url + "/v1/agent/policy: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.prefix;
    EXPECT_EQ(c.outcome.error().rfind(c.prefix, 0), 0u) << c.outcome.error();
    EXPECT_NE(c.outcome.error().find("timed out"), std::string::npos) << c.outcome.error();
  }
}

TEST(Sync, BodyThatStallsAfterTheHeaders) {
  FakeService service;
  Reply stall = Reply::with(200, fakes::kDefaultPolicy);
  stall.mode = Mode::stall_body;
  stall.stall_after = 10;
  service.set_replies("POST", "/v1/events", {stall});
  service.set_replies("GET", "/v1/agent/policy", {stall});
  auto target = target_for(service.base_url());

  // Delivery is decided by the status line; waiting for the body would run into the time-out.
  EXPECT_TRUE(sync::send_events(target, two_events(), 2s));
  auto policy = sync::fetch_policy(target, 2s);  // headers in time even on a loaded machine
  ASSERT_FALSE(policy);
  const std::string prefix = "policy response parse failed: " + target.api_base_url + "/v1/agent/policy: ";
  EXPECT_EQ(policy.error().rfind(prefix, 0), 0u) << policy.error();
  EXPECT_NE(policy.error().find("timed out"), std::string::npos) << policy.error();

  // A body broken off is the JSON reader's failure, not a time-out.
  Reply cut = stall;
  cut.mode = Mode::cut_body;
  service.set_replies("GET", "/v1/agent/policy", {cut});
  policy = sync::fetch_policy(target, 2s);
  ASSERT_FALSE(policy);
  const std::string read_prefix =
      "policy response parse failed: Failed to read JSON: " + target.api_base_url + "/v1/agent/policy: ";
  EXPECT_EQ(policy.error().rfind(read_prefix, 0), 0u) << policy.error();
}

TEST(Sync, RedirectsAtMostFive) {
  FakeService service;
  service.set_replies("GET", "/policy-doc", {Reply::with(200, fakes::kDefaultPolicy)});
  auto target = target_for(service.base_url());

  service.set_replies("GET", "/v1/agent/policy", {Reply::redirect("/policy-doc", 302, 5)});
  auto five = sync::fetch_policy(target);
  EXPECT_TRUE(five) << five.error();
  for (const auto& r : service.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok-123") << r.target;

  service.set_replies("GET", "/v1/agent/policy", {Reply::redirect("/policy-doc", 302, 6)});
  auto six = sync::fetch_policy(target);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().rfind("policy request failed: ", 0), 0u) << six.error();
  EXPECT_NE(six.error().find("too many redirects"), std::string::npos) << six.error();
}

// Another port is another origin: the events, the heartbeat and the policy request stay with the
// service (tests/unit/service_origin_test.cpp has another host and the data delivered afterwards).
TEST(Sync, RedirectToAnotherPortIsRefused) {
  FakeService first;
  FakeService other;
  for (const char* path : {"/v1/events", "/v1/agent/heartbeat"}) {
    first.set_replies("POST", path, {Reply::redirect(other.base_url() + path, 301)});
  }
  first.set_replies("GET", "/v1/agent/policy", {Reply::redirect(other.base_url() + "/v1/agent/policy", 301)});
  const auto target = target_for(first.base_url());
  auto refusal = [&](const char* path) {
    return fmt::format("{0}{1}: redirect to another origin refused (from http://127.0.0.1:{2} to {3}{1})",
                       first.base_url(), path, first.port(), other.base_url());
  };
  auto events = sync::send_events(target, two_events());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "event ingest failed: " + refusal("/v1/events"));
  auto heartbeat = sync::send_heartbeat(target, 1, {});
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(heartbeat.error(), "heartbeat failed: " + refusal("/v1/agent/heartbeat"));
  auto policy = sync::fetch_policy(target);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error(), "policy request failed: " + refusal("/v1/agent/policy"));
  EXPECT_EQ(first.requests().size(), 3u);
  EXPECT_TRUE(other.requests().empty());
}

TEST(Sync, TokenWithLineBreakIsRefusedBeforeSending) {
  FakeService service;
  for (std::string token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("tok\0x", 5)}) {
    auto target = target_for(service.base_url(), token);
    auto events = sync::send_events(target, two_events());
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().rfind("event ingest failed: ", 0), 0u) << events.error();
    EXPECT_NE(events.error().find("authorization"), std::string::npos) << events.error();
    EXPECT_EQ(events.error().find("tok"), std::string::npos) << "the token must not be shown";
    EXPECT_FALSE(sync::send_heartbeat(target, 1, {}));
    EXPECT_FALSE(sync::fetch_policy(target));
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace ordovane
