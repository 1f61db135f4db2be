#include "agent/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_helper_script.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_service.h"
#include "agent_access.h"
#include "sample_events.h"
#include "sqlite_fixture.h"
#include "test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using agent::Agent;
using Inner = agent::TestAccess::Inner;
using testing::work_event;
using agent::Segment;
using helper::HelperContext;
using time::TimePoint;
using types::WorkEvent;

const TimePoint kStart = time::utc(2025, 3, 1, 9, 0, 0);

config::DeviceCredentials credentials(const std::string& org = "org-1", const std::string& token = "tok-1") {
  return {.device_token = token, .organization_id = org, .user_id = "user-1", .device_id = "dev-1"};
}

HelperContext context(const std::string& app, std::optional<std::string> title = "Inbox",
                      std::optional<std::string> url = std::nullopt, double idle = 1) {
  HelperContext c;
  c.app_name = app;
  c.bundle_id = "com.example." + app;
  c.window_title = std::move(title);
  c.url = std::move(url);
  c.idle_seconds = idle;
  return c;
}

using testing::Raw;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
    ::tzset();
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An agent on a temporary queue file, a manual clock and scripted services that log every call.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : clock_(kStart) { make_agent(credentials()); }

  void make_agent(std::optional<config::DeviceCredentials> creds, bool running = true) {
    agent_.reset();
    agent_ = Agent::create("https://api.example.test", queue::Queue::open(db_path()), std::move(creds), clock_);
    if (running) agent_->set_running();
  }

  std::filesystem::path db_path() const { return dir_ / "queue.sqlite3"; }

  agent::Services services() {
    return agent::Services{
        .get_context =
            [this]() -> Result<HelperContext> {
          calls_.push_back("context");
          return sample_;
        },
        .fetch_policy =
            [this](const sync::SyncTarget& target) -> Result<policy::CollectionPolicy> {
          calls_.push_back("fetch");
          targets_.push_back(target);
          return policy_reply_;
        },
        .send_heartbeat =
            [this](const sync::SyncTarget& target, int64_t version, const sync::HeartbeatStatus& status) -> Result<void> {
          calls_.push_back("heartbeat");
          targets_.push_back(target);
          heartbeats_.push_back({version, status});
          return heartbeat_reply_;
        },
        .send_events =
            [this](const sync::SyncTarget& target, const std::vector<WorkEvent>& events) -> Result<void> {
          calls_.push_back("events");
          targets_.push_back(target);
          sent_.push_back(events);
          return events_reply_;
        },
        .check_permissions =
            [this] {
              calls_.push_back("permissions");
              return permissions_;
            },
    };
  }

  void tick() {
    auto s = services();
    agent::tick(*agent_, loop_, s);
  }
  void tick_at(TimePoint t) {
    clock_.set(t);
    tick();
  }
  void tick_at(TimePoint t, const HelperContext& sample) {
    sample_ = sample;
    tick_at(t);
  }

  template <class F>
  auto with_inner(F&& f) {
    return agent::TestAccess::with_inner(*agent_, std::forward<F>(f));
  }
  std::optional<Segment> segment() {
    return with_inner([](Inner& in) { return in.segment; });
  }
  std::vector<WorkEvent> queued() {
    return with_inner([](Inner& in) { return in.queue.load().value_or(std::vector<WorkEvent>{}); });
  }
  void push(const WorkEvent& event) {
    with_inner([&](Inner& in) { ASSERT_TRUE(in.queue.push_event(event)); });
  }
  std::vector<queue::Usage> usage(const std::string& date) {
    return with_inner([&](Inner& in) { return in.queue.usage_for(date); });
  }
  std::vector<queue::Usage> domains(const std::string& date) {
    return with_inner([&](Inner& in) { return in.queue.domain_usage_for(date); });
  }
  int64_t active(const std::string& date) {
    return with_inner([&](Inner& in) { return in.queue.active_seconds_for(date); });
  }
  void set_policy(const policy::CollectionPolicy& p) {
    with_inner([&](Inner& in) { in.policy = p; });
  }

  testing::TempDir dir_;
  time::ManualClock clock_;
  std::shared_ptr<Agent> agent_;
  agent::LoopState loop_;

  Result<HelperContext> sample_ = context("Mail");
  Result<policy::CollectionPolicy> policy_reply_ = agent::startup_policy();
  Result<void> heartbeat_reply_ = {};
  Result<void> events_reply_ = {};
  permissions::PermissionStatus permissions_{true, true, true};

  std::vector<std::string> calls_;
  std::vector<sync::SyncTarget> targets_;
  std::vector<std::pair<int64_t, sync::HeartbeatStatus>> heartbeats_;
  std::vector<std::vector<WorkEvent>> sent_;
};

std::vector<std::string> ids_of(const std::vector<WorkEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
}

// ---- Segments ----

TEST_F(AgentTest, AgeLimitClosesAtThreeHundredWholeSecondsAndOpensAFreshSegment) {
  tick_at(kStart);
  auto first = segment();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->started_at, kStart);
  EXPECT_EQ(first->id.size(), 36u);

  tick_at(kStart + 299'900ms);
  EXPECT_EQ(segment(), first);
  EXPECT_TRUE(queued().empty());

  tick_at(kStart + 300s);
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, first->id);
  EXPECT_EQ(events[0].duration_seconds, 300);
  EXPECT_EQ(events[0].started_at, "2025-03-01T09:00:00.000Z");
  EXPECT_EQ(events[0].ended_at, "2025-03-01T09:05:00.000Z");
  auto second = segment();
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(second->started_at, kStart + 300s);
}

TEST_F(AgentTest, SegmentsOfUnderThreeWholeSecondsLeaveNoTrace) {
  tick_at(kStart, context("Mail", "a"));
  tick_at(kStart + 2999ms, context("Mail", "b"));  // closes "a" after 2.999 s
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(usage("2025-03-01").empty());
  EXPECT_EQ(active("2025-03-01"), 0);
  EXPECT_EQ(agent_->app_bundle("Mail"), std::nullopt);

  tick_at(kStart + 5999ms, context("Mail", "c"));  // closes "b" after 3.000 s
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window_title, "b");
  EXPECT_EQ(events[0].duration_seconds, 3);
  EXPECT_EQ(usage("2025-03-01"), (std::vector<queue::Usage>{{"Mail", 3}}));
  EXPECT_EQ(agent_->app_bundle("Mail"), "com.example.Mail");
}

TEST_F(AgentTest, LongGapRecordsAtMostThreeHundredSeconds) {
  tick_at(kStart, context("Mail"));
  tick_at(kStart + 1h, context("Notes"));
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].duration_seconds, 300);
  EXPECT_EQ(events[0].ended_at, "2025-03-01T10:00:00.000Z");
  EXPECT_EQ(usage("2025-03-01"), (std::vector<queue::Usage>{{"Mail", 300}}));
}

TEST_F(AgentTest, IdleFromSixtySecondsIsInactiveTimeOfTheSameWindow) {
  auto url = std::optional<std::string>("https://www.Example.com/inbox");
  tick_at(kStart, context("Mail", "Inbox", url, 59.99));
  ASSERT_TRUE(segment()->active);
  tick_at(kStart + 10s, context("Mail", "Inbox", url, 60));
  ASSERT_FALSE(segment()->active);
  tick_at(kStart + 30s, context("Mail", "Inbox", url, 0));

  auto events = queued();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is_active);
  EXPECT_EQ(events[0].duration_seconds, 10);
  EXPECT_FALSE(events[1].is_active);
  EXPECT_EQ(events[1].duration_seconds, 20);
  EXPECT_EQ(events[1].domain, "example.com");
  EXPECT_EQ(usage("2025-03-01"), (std::vector<queue::Usage>{{"Mail", 30}}));
  EXPECT_EQ(domains("2025-03-01"), (std::vector<queue::Usage>{{"example.com", 30}}));
  EXPECT_EQ(active("2025-03-01"), 10);
  EXPECT_EQ(agent_->today_active_seconds(), 10);
}

TEST_F(AgentTest, AddressChangeGoesOnButTitleChangeClosesEvenWhenTitlesAreHidden) {
  tick_at(kStart, context("loginwindow"));  // counted tick 1 fetches the start-up policy
  auto hidden = agent::startup_policy();
  hidden.collect_window_title = false;
  set_policy(hidden);

  auto a = context("Browser", "Docs", "https://a.example.com/1");
  a.bundle_id = "com.example.browser";
  tick_at(kStart + 5s, a);
  auto opened = segment();
  auto b = context("Browser", "Docs", "https://b.example.org/2");
  b.bundle_id = "com.example.other";
  tick_at(kStart + 10s, b);
  EXPECT_EQ(segment(), opened);  // bundle, address and domain are not compared

  tick_at(kStart + 15s, context("Browser", std::nullopt, "https://b.example.org/2"));
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window_title, std::nullopt);
  EXPECT_EQ(events[0].domain, "a.example.com");
  EXPECT_EQ(events[0].url, std::nullopt);  // store_full_url is off
  EXPECT_EQ(events[0].duration_seconds, 10);
  EXPECT_EQ(agent_->app_bundle("Browser"), "com.example.browser");

  // An absent title and a present one differ; two absent ones are equal.
  auto untitled = segment();
  tick_at(kStart + 20s, context("Browser", std::nullopt));
  EXPECT_EQ(segment(), untitled);
}

TEST_F(AgentTest, ThePolicyInForceAtClosingDecidesTitleAndAddress) {
  auto hide = agent::startup_policy();
  hide.collect_window_title = false;
  hide.store_full_url = false;
  policy_reply_ = hide;
  tick_at(kStart, context("Browser", "Secret plan", "https://docs.example.com/d/1"));

  auto show = hide;
  show.collect_window_title = true;
  show.store_full_url = true;
  set_policy(show);
  tick_at(kStart + 10s, context("Notes"));
  auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window_title, "Secret plan");
  EXPECT_EQ(events[0].url, "https://docs.example.com/d/1");

  set_policy(hide);
  tick_at(kStart + 20s, context("Browser", "Other", "https://docs.example.com/d/2"));
  events = queued();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].window_title, std::nullopt);
  EXPECT_EQ(events[1].url, std::nullopt);
  EXPECT_EQ(events[1].domain, std::nullopt);  // "Notes" had no address
}

TEST_F(AgentTest, ASegmentCountsForTheLocalDateItStartedOn) {
  ScopedEnv tz("TZ", "Asia/Tokyo");
  const TimePoint before_midnight = time::utc(2025, 3, 1, 14, 58);  // 23:58 in Tokyo
  tick_at(before_midnight, context("Mail"));
  tick_at(before_midnight + 5min, context("Notes"));  // 00:03 on 2 March
  EXPECT_EQ(usage("2025-03-01"), (std::vector<queue::Usage>{{"Mail", 300}}));
  EXPECT_EQ(active("2025-03-01"), 300);
  EXPECT_TRUE(usage("2025-03-02").empty());
  EXPECT_EQ(agent_->today_usage(), std::vector<queue::Usage>{});  // "today" is 2 March now
  EXPECT_EQ(agent_->yesterday_total(), 300);
}

TEST_F(AgentTest, ExcludedSystemApplicationsCloseTheSegmentAndOpenNone) {
  tick_at(kStart, context("Mail"));
  tick_at(kStart + 10s, context("loginwindow"));
  EXPECT_EQ(segment(), std::nullopt);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(agent_->status().current_app, "loginwindow");
  tick_at(kStart + 20s, context("ScreenSaverEngine"));
  EXPECT_EQ(segment(), std::nullopt);
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(AgentTest, PolicyExclusionsStopRecording) {
  auto p = agent::startup_policy();
  p.excluded_domains = {"bank.example"};
  policy_reply_ = p;
  tick_at(kStart, context("Browser", "News", "https://news.example"));
  tick_at(kStart + 10s, context("Browser", "Account", "https://www.bank.example/login"));
  EXPECT_EQ(segment(), std::nullopt);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].domain, "news.example");
}

TEST_F(AgentTest, AClockSetBackNeitherAgesNorRecordsTheSegment) {
  tick_at(kStart, context("Mail"));
  auto opened = segment();
  tick_at(kStart - 10min, context("Mail"));
  EXPECT_EQ(segment(), opened);
  tick_at(kStart + 299s, context("Mail"));  // 299 whole seconds after its start: not yet
  EXPECT_EQ(segment(), opened);
  tick_at(kStart + 1s, context("Notes"));  // closes after 1 s: discarded
  EXPECT_TRUE(queued().empty());
  tick_at(kStart - 1h, context("Mail"));  // closes after a negative time: discarded
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(usage("2025-03-01").empty());
}

TEST_F(AgentTest, AFailedSampleKeepsTheSegmentAndSetsTheLastError) {
  tick_at(kStart, context("Mail"));
  auto opened = segment();
  sample_ = fail("helper exited with 3");
  tick_at(kStart + 100s);
  EXPECT_EQ(segment(), opened);
  EXPECT_EQ(agent_->status().last_error, "helper exited with 3");
  EXPECT_EQ(agent_->status().current_app, "Mail");
  tick_at(kStart + 200s, context("Notes"));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].duration_seconds, 200);
}

TEST_F(AgentTest, QueueingFailureIsTheLastError) {
  Raw(db_path()).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON queued_events BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  tick_at(kStart, context("Mail"));
  tick_at(kStart + 10s, context("Notes"));
  EXPECT_EQ(agent_->status().last_error, "failed to enqueue into queued_events: disk says no");
  EXPECT_EQ(usage("2025-03-01"), (std::vector<queue::Usage>{{"Mail", 10}}));  // totals still count
}

// ---- Schedule ----

TEST_F(AgentTest, TicksCountOnlyWhileConnectedAndFollowTheSchedule) {
  make_agent(std::nullopt);
  for (int i = 0; i < 3; ++i) tick_at(kStart + std::chrono::seconds(5 * i));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(loop_.ticks, 0u);
  EXPECT_EQ(agent_->status().current_app, std::nullopt);

  agent_->configure("https://api.example.test", credentials());
  std::vector<std::vector<std::string>> per_tick;
  for (int t = 1; t <= 60; ++t) {
    calls_.clear();
    tick_at(kStart + std::chrono::seconds(5 * t));
    per_tick.push_back(calls_);
  }
  using Calls = std::vector<std::string>;
  const Calls sample_only{"context"};
  const Calls heartbeat{"context", "permissions", "heartbeat"};
  for (int t = 1; t <= 60; ++t) {
    Calls expected = t % 6 == 0 ? heartbeat : sample_only;
    if (t == 1 || t == 60) expected.insert(expected.begin(), "fetch");
    EXPECT_EQ(per_tick[static_cast<size_t>(t - 1)], expected) << "tick " << t;
  }
  EXPECT_EQ(heartbeats_.size(), 10u);
}

TEST_F(AgentTest, ANotRunningAgentDoesNothing) {
  make_agent(credentials(), /*running=*/false);
  tick_at(kStart);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(loop_.ticks, 0u);
}

TEST_F(AgentTest, PolicyFetchOutcomes) {
  auto fetched = agent::startup_policy();
  fetched.version = 7;
  fetched.processing_mode = "cloud_image_ocr";
  policy_reply_ = fetched;
  tick_at(kStart);
  EXPECT_EQ(targets_.at(0).device_token, "tok-1");
  EXPECT_EQ(targets_.at(0).api_base_url, "https://api.example.test");
  auto s = agent_->status();
  EXPECT_TRUE(s.policy_synced);
  EXPECT_EQ(s.policy, fetched);
  EXPECT_EQ(s.last_error, std::nullopt);

  // A failed fetch keeps the policy and the flag.
  policy_reply_ = fail("policy request failed: offline");
  loop_.ticks = 59;
  tick_at(kStart + 5s);
  s = agent_->status();
  EXPECT_EQ(s.last_error, "policy request failed: offline");
  EXPECT_TRUE(s.policy_synced);
  EXPECT_EQ(s.policy.version, 7);
}

TEST_F(AgentTest, AFetchForAReplacedConnectionIsDroppedWhateverItsAnswer) {
  auto fetched = agent::startup_policy();
  fetched.version = 9;
  const Result<policy::CollectionPolicy> answers[] = {fetched, fail("policy request failed: offline")};
  for (const auto& answer : answers) {
    make_agent(credentials());
    loop_ = {};
    auto s = services();
    s.fetch_policy = [&](const sync::SyncTarget&) -> Result<policy::CollectionPolicy> {
      agent_->configure("https://api.example.test", credentials("org-2"));  // while the request runs
      return answer;
    };
    agent::tick(*agent_, loop_, s);
    auto status = agent_->status();
    EXPECT_FALSE(status.policy_synced);
    EXPECT_EQ(status.policy, agent::startup_policy());
    EXPECT_EQ(status.last_error, std::nullopt);  // not the new account's failure
  }
}

TEST_F(AgentTest, ThePermissionCheckRunsWithoutTheAgentsLock) {
  std::vector<bool> locked;
  auto s = services();
  s.check_permissions = [&] {
    locked.push_back(agent::TestAccess::locked(*agent_));
    return permissions_;
  };
  loop_.ticks = 5;
  agent::tick(*agent_, loop_, s);
  EXPECT_EQ(locked, std::vector<bool>{false});
  EXPECT_EQ(heartbeats_.size(), 1u);
}

TEST_F(AgentTest, HeartbeatCarriesVersionCountPermissionsAndCollecting) {
  auto p = agent::startup_policy();
  p.version = -3;
  policy_reply_ = p;
  push(work_event("q1"));
  push(work_event("q2"));
  loop_.ticks = 0;
  for (int t = 1; t <= 6; ++t) tick_at(kStart + std::chrono::seconds(5 * t));
  ASSERT_EQ(heartbeats_.size(), 1u);
  EXPECT_EQ(heartbeats_[0].first, -3);
  EXPECT_EQ(heartbeats_[0].second.queued_count, 2u);  // counted before this tick's upload
  EXPECT_TRUE(heartbeats_[0].second.screen_recording);
  EXPECT_TRUE(heartbeats_[0].second.accessibility);
  EXPECT_TRUE(heartbeats_[0].second.collecting);

  struct Case {
    permissions::PermissionStatus permissions;
    bool enabled;
    std::string hours_end;
    bool collecting;
  };
  // 09:00 UTC is 18:00 in Tokyo.
  const Case cases[] = {
      {{false, true, true}, true, "23:59", false},
      {{true, false, true}, true, "23:59", false},
      {{true, true, false}, true, "23:59", true},  // input monitoring is not part of it
      {{true, true, true}, false, "23:59", false},
      {{true, true, true}, true, "17:59", false},
      {{true, true, true}, true, "18:00", true},
  };
  for (const auto& c : cases) {
    permissions_ = c.permissions;
    p.collection_enabled = c.enabled;
    p.active_hours.end = c.hours_end;
    set_policy(p);
    heartbeats_.clear();
    loop_.ticks = 11;
    tick_at(kStart);
    ASSERT_EQ(heartbeats_.size(), 1u);
    EXPECT_EQ(heartbeats_[0].second.screen_recording, c.permissions.screen_recording);
    EXPECT_EQ(heartbeats_[0].second.accessibility, c.permissions.accessibility);
    EXPECT_EQ(heartbeats_[0].second.collecting, c.collecting) << c.enabled << " " << c.hours_end;
  }
}

// ---- Flush ----

class AgentFlush : public AgentTest {
 protected:
  // No segments of their own in the way.
  AgentFlush() { sample_ = context("loginwindow"); }

  // The next tick is a heartbeat tick.
  void flush_tick() {
    loop_.ticks = 5;
    tick_at(clock_.now_utc() + 5s);
  }
};

TEST_F(AgentFlush, EmptyQueueAdvancesTheSyncTimeOnlyWhenTheHeartbeatArrives) {
  with_inner([](Inner& in) { in.last_error = "earlier"; });
  heartbeat_reply_ = fail("heartbeat failed: offline");
  flush_tick();
  EXPECT_EQ(agent_->status().last_sync_at, std::nullopt);

  heartbeat_reply_ = {};
  clock_.set(time::utc(2025, 3, 1, 9, 15, 30, 250) - 5s);
  flush_tick();
  auto s = agent_->status();
  EXPECT_EQ(s.last_sync_at, "2025-03-01T09:15:30.250Z");
  EXPECT_EQ(s.last_error, "earlier");
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "events"), 0);
}

TEST_F(AgentFlush, AcceptedEventsAreDeletedAndCounted) {
  with_inner([](Inner& in) { in.last_error = "earlier"; });
  push(work_event("a"));
  push(work_event("b"));
  heartbeat_reply_ = fail("heartbeat failed: offline");  // does not hold the upload back
  flush_tick();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(ids_of(sent_[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queued().empty());
  auto s = agent_->status();
  EXPECT_EQ(s.events_sent, 2u);
  EXPECT_EQ(s.last_sync_at, time::rfc3339_ms(clock_.now_utc()));
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.queued_events, 0u);

  push(work_event("c"));
  flush_tick();
  EXPECT_EQ(agent_->status().events_sent, 3u);
}

TEST_F(AgentFlush, ARefusedUploadKeepsEveryRow) {
  push(work_event("a"));
  push(work_event("b"));
  events_reply_ = fail("event ingest failed: http://x/v1/events: status code 500");
  flush_tick();
  EXPECT_EQ(ids_of(queued()), (std::vector<std::string>{"a", "b"}));
  auto s = agent_->status();
  EXPECT_EQ(s.last_error, "event ingest failed: http://x/v1/events: status code 500");
  EXPECT_EQ(s.events_sent, 0u);
  EXPECT_EQ(s.last_sync_at, std::nullopt);

  events_reply_ = {};
  flush_tick();
  EXPECT_EQ(ids_of(sent_.back()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queued().empty());
}

TEST_F(AgentFlush, ADeletionFailureStopsPartWay) {
  push(work_event("a"));
  push(work_event("b"));
  push(work_event("c"));
  Raw(db_path()).exec(
      "CREATE TRIGGER keep_b BEFORE DELETE ON queued_events WHEN old.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'b is kept'); END;");
  flush_tick();
  EXPECT_EQ(ids_of(queued()), (std::vector<std::string>{"b", "c"}));
  auto s = agent_->status();
  EXPECT_EQ(s.last_error, "failed to delete from queued_events: b is kept");
  EXPECT_EQ(s.events_sent, 0u);
  EXPECT_EQ(s.last_sync_at, std::nullopt);
}

TEST_F(AgentFlush, AQueueThatCannotBeReadIsTheLastError) {
  Raw(db_path()).exec("DROP TABLE queued_events;");
  flush_tick();
  EXPECT_EQ(heartbeats_.size(), 1u);
  EXPECT_EQ(heartbeats_[0].second.queued_count, 0u);
  EXPECT_EQ(agent_->status().last_error, "failed to read queued_events: no such table: queued_events");
  EXPECT_EQ(agent_->status().last_sync_at, std::nullopt);
}

TEST_F(AgentFlush, UnreadableRowsAreNeitherSentNorDeleted) {
  push(work_event("a"));
  Raw(db_path()).exec("INSERT INTO queued_events (id, payload) VALUES ('junk', '{not json')");
  flush_tick();
  EXPECT_EQ(ids_of(sent_.at(0)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(agent_->status().queued_events, 1u);
}

TEST_F(AgentFlush, OnlyTheConnectedAccountsEventsGoOut) {
  push(work_event("old-1", "org-old"));
  push(work_event("mine", "org-1"));
  push(work_event("old-2", "org-old"));
  flush_tick();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(ids_of(sent_[0]), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(ids_of(queued()), (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(agent_->status().events_sent, 1u);

  // Nothing of this account left: the heartbeat alone decides the sync time, nothing is sent.
  sent_.clear();
  flush_tick();
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(agent_->status().last_sync_at, time::rfc3339_ms(clock_.now_utc()));

  // The old account's device connects again and gets its own events.
  agent_->configure("https://api.example.test", credentials("org-old"));
  flush_tick();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(ids_of(sent_[0]), (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(targets_.back().organization_id, "org-old");
  EXPECT_TRUE(queued().empty());
}

TEST_F(AgentFlush, DisconnectedBeforeTheHeartbeatTickEndsIt) {
  push(work_event("a"));
  auto s = services();
  s.get_context = [&]() -> Result<HelperContext> {
    agent_->disconnect();
    return context("Mail");
  };
  loop_.ticks = 5;
  agent::tick(*agent_, loop_, s);
  EXPECT_TRUE(heartbeats_.empty());
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(queued().size(), 1u);
}

// ---- Connecting ----

TEST_F(AgentTest, ConfigureKeepsTheSegmentOnlyForTheSameIdentifiers) {
  tick_at(kStart, context("Mail"));
  auto opened = segment();
  agent_->configure("https://other.example.test", credentials("org-1", "tok-2"));  // renewed token
  EXPECT_EQ(segment(), opened);
  tick_at(kStart + 10s, context("Notes"));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].organization_id, "org-1");

  auto notes = segment();
  ASSERT_TRUE(notes);
  agent_->configure("https://api.example.test", credentials("org-2"));
  EXPECT_EQ(segment(), std::nullopt);
  tick_at(kStart + 20s, context("Mail"));
  EXPECT_EQ(queued().size(), 1u);  // the Notes segment was not recorded under org-2
}

TEST_F(AgentTest, ConfigureAndDisconnectChangeOnlyWhatTheyOwn) {
  auto fetched = agent::startup_policy();
  fetched.version = 4;
  policy_reply_ = fetched;
  tick_at(kStart, context("Mail"));
  with_inner([](Inner& in) {
    in.last_error = "e";
    in.last_sync_at = "2025-03-01T09:00:00.000Z";
    in.events_sent = 5;
  });
  push(work_event("a"));

  agent_->configure("", {"", "", "", ""});  // taken unchanged
  EXPECT_TRUE(agent_->is_connected());
  auto s = agent_->status();
  EXPECT_EQ(s.api_url, "");
  EXPECT_EQ(s.device_id, "");
  EXPECT_FALSE(s.policy_synced);
  EXPECT_EQ(s.policy.version, 4);

  agent_->configure("https://api.example.test", credentials());
  agent_->disconnect();
  EXPECT_FALSE(agent_->is_connected());
  EXPECT_EQ(segment(), std::nullopt);
  s = agent_->status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.device_id, std::nullopt);
  EXPECT_EQ(s.api_url, "https://api.example.test");
  EXPECT_EQ(s.policy.version, 4);
  EXPECT_FALSE(s.policy_synced);
  EXPECT_EQ(s.current_app, "Mail");
  EXPECT_EQ(s.last_error, "e");
  EXPECT_EQ(s.last_sync_at, "2025-03-01T09:00:00.000Z");
  EXPECT_EQ(s.events_sent, 5u);
  EXPECT_EQ(s.queued_events, 1u);
}

TEST_F(AgentTest, DisconnectDropsTheOpenSegmentUnrecorded) {
  tick_at(kStart, context("Mail"));
  tick_at(kStart + 100s, context("Mail"));
  agent_->disconnect();
  agent_->configure("https://api.example.test", credentials());
  tick_at(kStart + 200s, context("Notes"));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(usage("2025-03-01").empty());
}

TEST_F(AgentTest, TraceContextNeedsEveryCondition) {
  auto cloud = agent::startup_policy();
  cloud.processing_mode = "cloud_image_ocr";
  struct Case {
    const char* name;
    std::function<void(policy::CollectionPolicy&, Inner&)> change;
    bool gives;
  };
  const Case cases[] = {
      {"all hold", [](auto&, auto&) {}, true},
      {"ocr level 255", [](auto& p, auto&) { p.ocr_level = 255; }, true},
      {"ocr level 1", [](auto& p, auto&) { p.ocr_level = 1; }, false},
      {"not synced", [](auto&, auto& in) { in.policy_synced = false; }, false},
      {"empty mode", [](auto& p, auto&) { p.processing_mode = ""; }, false},
      {"mode with blank", [](auto& p, auto&) { p.processing_mode = "cloud_image_ocr "; }, false},
      {"perception case", [](auto& p, auto&) { p.perception_mode = "Cloud"; }, false},
      {"perception blank", [](auto& p, auto&) { p.perception_mode = "cloud "; }, false},
      {"perception local", [](auto& p, auto&) { p.perception_mode = "local"; }, false},
      {"not connected", [](auto&, auto& in) { in.credentials.reset(); }, false},
  };
  for (const auto& c : cases) {
    with_inner([&](Inner& in) {
      in.credentials = credentials();
      in.policy_synced = true;
      auto p = cloud;
      c.change(p, in);
      in.policy = p;
    });
    auto got = agent_->trace_context();
    EXPECT_EQ(got.has_value(), c.gives) << c.name;
    if (got) {
      EXPECT_EQ(got->target.organization_id, "org-1");
      EXPECT_EQ(got->target.device_token, "tok-1");
      EXPECT_EQ(got->policy.processing_mode, "cloud_image_ocr");
    }
  }

  // Not running: nothing, whatever else holds.
  make_agent(credentials(), /*running=*/false);
  with_inner([&](Inner& in) {
    in.policy = cloud;
    in.policy_synced = true;
  });
  EXPECT_FALSE(agent_->trace_context());
}

TEST_F(AgentTest, AfterReconnectingTraceContextWaitsForTheNextFetch) {
  auto cloud = agent::startup_policy();
  cloud.processing_mode = "cloud_image_ocr";
  policy_reply_ = cloud;
  tick_at(kStart);
  ASSERT_TRUE(agent_->trace_context());
  agent_->configure("https://api.example.test", credentials());
  EXPECT_FALSE(agent_->trace_context());
  for (int t = 2; t < 60; ++t) tick_at(kStart + std::chrono::seconds(5 * t));
  EXPECT_FALSE(agent_->trace_context());
  tick_at(kStart + 300s);  // counted tick 60
  EXPECT_TRUE(agent_->trace_context());
}

TEST_F(AgentTest, BundlesAreRememberedPerExactName) {
  EXPECT_EQ(agent_->app_bundle("Mail"), std::nullopt);
  agent_->remember_bundle("Mail", "com.example.mail");
  agent_->remember_bundle("Mail", "com.example.mail2");
  EXPECT_EQ(agent_->app_bundle("Mail"), "com.example.mail2");
  EXPECT_EQ(agent_->app_bundle("mail"), std::nullopt);
}

// ---- Status and daily totals ----

TEST_F(AgentTest, StatusOfAnAgentNeverConnected) {
  push(work_event("left-from-earlier"));
  make_agent(std::nullopt);
  // The image transfer's state is the upload service's, put in by the caller.
  EXPECT_EQ(agent::to_json_text(agent_->status(), json::Ordered("transfer")),
            R"({"running":true,"imageTransfer":"transfer",)"
            R"("connected":false,"deviceId":null,"apiUrl":"https://api.example.test",)"
            R"("policy":{"version":0,"processingMode":"","activeHours":{"start":"00:00","end":"23:59",)"
            R"("timezone":"Asia/Tokyo"},"excludedApps":[],"excludedDomains":[],"collectWindowTitle":true,)"
            R"("storeFullUrl":false,"anonymizeUsers":true,"retentionDays":90,"collectionEnabled":true,)"
            R"("ocrLevel":2,"perceptionMode":"cloud"},)"
            R"("policySynced":false,"queuedEvents":1,"eventsSent":0,"currentApp":null,"lastSyncAt":null,)"
            R"("lastError":null})");
}

TEST_F(AgentTest, DailyTotalsOfTodayAndYesterday) {
  ScopedEnv tz("TZ", "Asia/Tokyo");
  // 18:00 on 1 March in Tokyo.
  with_inner([](Inner& in) {
    ASSERT_TRUE(in.queue.record_usage("2025-03-01", "Mail", 100));
    ASSERT_TRUE(in.queue.record_usage("2025-03-01", "Notes", 300));
    ASSERT_TRUE(in.queue.record_domain_usage("2025-03-01", "example.com", 40));
    ASSERT_TRUE(in.queue.record_active_seconds("2025-03-01", 77));
    ASSERT_TRUE(in.queue.record_usage("2025-02-28", "Mail", 50));
    ASSERT_TRUE(in.queue.record_usage("2025-02-28", "loginwindow", 1000));
    ASSERT_TRUE(in.queue.record_usage("2025-02-28", "LockApp.exe", 1000));
    ASSERT_TRUE(in.queue.record_usage("2025-02-28", "Notes", 25));
  });
  EXPECT_EQ(agent_->today_usage(), (std::vector<queue::Usage>{{"Notes", 300}, {"Mail", 100}}));
  EXPECT_EQ(agent_->today_domain_usage(), (std::vector<queue::Usage>{{"example.com", 40}}));
  EXPECT_EQ(agent_->today_active_seconds(), 77);
  EXPECT_EQ(agent_->yesterday_total(), 75);

  clock_.set(time::utc(2025, 3, 3, 3));  // nothing recorded on 3 March or 2 March
  EXPECT_TRUE(agent_->today_usage().empty());
  EXPECT_EQ(agent_->today_active_seconds(), 0);
  EXPECT_EQ(agent_->yesterday_total(), 0);
}

TEST_F(AgentTest, YesterdayIsTheDateOfOneDayOfSecondsAgo) {
  ScopedEnv tz("TZ", "America/New_York");
  with_inner([](Inner& in) {
    ASSERT_TRUE(in.queue.record_usage("2025-03-08", "Mail", 8));
    ASSERT_TRUE(in.queue.record_usage("2025-03-09", "Mail", 9));
  });
  // 00:30 EDT on 10 March; 86,400 s earlier is 23:30 EST on 8 March (9 March had 23 hours).
  clock_.set(time::utc(2025, 3, 10, 4, 30));
  EXPECT_EQ(agent_->yesterday_total(), 8);
  // 01:30 EDT: a day of seconds earlier is 00:30 EST on 9 March.
  clock_.set(time::utc(2025, 3, 10, 5, 30));
  EXPECT_EQ(agent_->yesterday_total(), 9);
}

// ---- The lock ----

TEST(AgentLockDeathTest, AFailureUnderTheLockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  time::ManualClock clock(kStart);
  auto agent = Agent::create("https://api.example.test", *queue::Queue::open_in_memory(), credentials(), clock);
  EXPECT_EXIT(agent::TestAccess::with_inner(*agent, [](Inner& in) {
    in.credentials.reset();
    throw std::runtime_error("half done");
  }),
              ::testing::ExitedWithCode(101), "agent state left inconsistent by a failure under its lock.*half done");
}

// ---- The whole loop ----

// Sleeps return at once (the time moves on by the slept amount); the sleep after the last wanted
// tick asks the loop to stop.
class TickLimitClock final : public time::Clock {
 public:
  TickLimitClock(TimePoint start, int ticks) : inner_(start), left_(ticks) {}
  TimePoint now_utc() override { return inner_.now_utc(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    inner_.sleep_for(duration);
    if (left_-- == 0) stop_.request_stop();
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  time::ManualClock inner_;
  int left_;
  std::stop_source stop_;
};

TEST(AgentLoop, RealLoopAgainstTheFakeHelperAndService) {
  testing::TempDir dir;
  // The loop asks the platform it was handed, not the system's: the name and the permissions in
  // its heartbeats are the fakes'.
  fakes::FakePlatform system({.computer_name = {testing::write_script(dir / "name", "echo ' Desk 7 '").string(), {}}});
  system.permissions().set(platform::Access::kDenied, platform::Access::kGranted, platform::Access::kGranted);
  fakes::FakeHelperScript helper(dir / "helper.json");
  helper.answer_text("context",
                     R"({"appName":"Mail","bundleId":"com.example.mail","windowTitle":"Inbox",)"
                     R"("url":"https://mail.example.com/u/0","idleSeconds":2.5})");
  fakes::FakeService service;
  // The first upload is refused, the second taken.
  service.set_replies("POST", "/v1/events", {fakes::Reply::with(500), fakes::Reply::with(200)});

  // 72 ticks, 5 s apart: the segment opened at tick 1 closes at tick 61 (300 s), its upload at
  // tick 66 is refused and the one at tick 72 taken.
  TickLimitClock clock(kStart, 72);
  auto agent = Agent::create(service.base_url(), queue::Queue::open(dir / "queue.sqlite3"), credentials(), clock);
  agent->set_running();
  std::jthread loop([&] { agent::run_loop(*agent, agent::real_services(system.platform()), clock.token()); });
  loop.join();

  size_t policies = 0;
  size_t heartbeats = 0;
  std::vector<std::string> uploads;
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    if (request.method == "GET" && request.path() == "/v1/agent/policy") ++policies;
    if (request.method == "POST" && request.path() == "/v1/agent/heartbeat") {
      ++heartbeats;
      auto body = json::parse(request.body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)["deviceId"], "dev-1");
      EXPECT_EQ((*body)["collecting"], false) << "without screen recording";
      EXPECT_EQ((*body)["hostname"], "Desk 7");
      EXPECT_EQ((*body)["screenRecording"], false);
      EXPECT_EQ((*body)["accessibility"], true);
    }
    if (request.method == "POST" && request.path() == "/v1/events") uploads.push_back(request.body);
  }
  EXPECT_EQ(policies, 2u);     // ticks 1 and 60
  EXPECT_EQ(heartbeats, 12u);  // every sixth tick
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0], uploads[1]);
  auto body = json::parse(uploads[1]);
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)["events"].size(), 1u);
  const auto& sent = (*body)["events"][0];
  EXPECT_EQ(sent["appName"], "Mail");
  EXPECT_EQ(sent["durationSeconds"], 300);
  EXPECT_EQ(sent["domain"], "mail.example.com");
  EXPECT_EQ(sent["url"], "https://mail.example.com/u/0");  // the fetched policy stores full addresses
  EXPECT_EQ(sent["startedAt"], "2025-03-01T09:00:05.000Z");

  auto status = agent->status();
  EXPECT_EQ(status.queued_events, 0u);
  EXPECT_EQ(status.events_sent, 1u);
  EXPECT_EQ(status.last_error, std::nullopt);  // the refusal's text was cleared by the success
  EXPECT_EQ(status.last_sync_at, "2025-03-01T09:06:00.000Z");
  EXPECT_TRUE(status.policy_synced);
  EXPECT_EQ(status.policy.processing_mode, "cloud_image_ocr");
  EXPECT_EQ(status.current_app, "Mail");
  EXPECT_EQ(agent->today_usage(), (std::vector<queue::Usage>{{"Mail", 300}}));
  EXPECT_TRUE(agent->trace_context());
}

}  // namespace
}  // namespace ordovane
