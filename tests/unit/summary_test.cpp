#include "shell/summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent_access.h"
#include "common/time.h"
#include "fakes/fake_helper_script.h"
#include "test_support.h"

namespace ordovane {
namespace {

using shell::AppUsage;
using shell::SaasUsage;
using shell::TodaySummary;

// Sets the time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

std::string icon_of(const std::string& bundle) { return "data:image/png;base64," + bundle; }

// An agent on a temporary queue file at noon UTC on 2025-06-10 (UTC zone), the fake helper with a
// record of its runs, and a fresh icon cache per test.
class SummaryTest : public ::testing::Test {
 protected:
  SummaryTest()
      : zone_("UTC"),
        clock_(time::utc(2025, 6, 10, 12, 0, 0)),
        helper_(dir_ / "helper.json"),
        agent_(agent::Agent::create("https://api.example.test", queue::Queue::open(dir_ / "queue.sqlite3"),
                                    std::nullopt, clock_)) {
    agent_->set_running();
    running({});
    helper_.answer("icon", {{"stdout", "{}"}, {"record", record_path()}});
  }

  std::filesystem::path record_path() const { return dir_ / "runs.jsonl"; }

  template <class F>
  void seed(F&& write) {
    auto r = agent::TestAccess::with_inner(*agent_, [&](agent::TestAccess::Inner& in) { return write(in.queue); });
    ASSERT_TRUE(r) << r.error();
  }
  void usage(const std::string& date, const std::string& app, int64_t seconds) {
    seed([&](queue::Queue& q) { return q.record_usage(date, app, seconds); });
  }
  void domain(const std::string& date, const std::string& host, int64_t seconds) {
    seed([&](queue::Queue& q) { return q.record_domain_usage(date, host, seconds); });
  }
  void active(const std::string& date, int64_t seconds) {
    seed([&](queue::Queue& q) { return q.record_active_seconds(date, seconds); });
  }

  // The helper's running applications, as (name, bundle) pairs in list order.
  void running(const std::vector<std::pair<std::string, std::string>>& apps) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, bundle] : apps) list.push_back({{"name", name}, {"bundleId", bundle}});
    helper_.answer("running-apps", {{"stdout", list.dump()}, {"record", record_path()}});
  }
  void icon(const std::string& bundle, const nlohmann::json& entry) {
    nlohmann::json e = entry;
    e["record"] = record_path().string();
    helper_.answer("icon " + bundle, e);
  }
  void icon(const std::string& bundle) { icon(bundle, {{"stdout", nlohmann::json{{"png", icon_of(bundle)}}.dump()}}); }

  // Helper runs since the last call, as their argument lists.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line)["args"]);
    std::filesystem::remove(record_path());
    return out;
  }

  TodaySummary summary(const helper::Options& options = {}) { return shell::today_summary(*agent_, cache_, options); }

  testing::TempDir dir_;
  ScopedTimeZone zone_;
  time::ManualClock clock_;
  fakes::FakeHelperScript helper_;
  std::shared_ptr<agent::Agent> agent_;
  shell::IconCache cache_;
};

TEST_F(SummaryTest, NothingRecordedGivesZerosAndEmptyListsEvenWithoutADevice) {
  usage("2025-06-08", "Mail", 50);  // two days back counts nowhere
  EXPECT_EQ(json::dump(shell::to_ordered(summary())),
            R"({"totalSeconds":0,"activeSeconds":0,"yesterdaySeconds":0,"apps":[],"saas":[]})");
  EXPECT_TRUE(runs().empty()) << "no row needs the running applications";
}

TEST_F(SummaryTest, ExcludedSystemAppsAreInNoRowAndNoTotalButStayInActiveTime) {
  usage("2025-06-10", "Mail", 100);
  usage("2025-06-10", "LoginWindow", 900);
  usage("2025-06-10", "screensaverengine", 800);
  usage("2025-06-10", "Notes", 40);
  usage("2025-06-09", "Mail", 30);
  usage("2025-06-09", "loginwindow", 500);
  usage("2025-06-09", "LockApp.exe", 7);
  usage("2025-06-11", "Mail", 1000);  // tomorrow's row counts nowhere
  active("2025-06-10", 1850);

  auto s = summary();
  EXPECT_EQ(s.apps, (std::vector<AppUsage>{{"Mail", 100, std::nullopt}, {"Notes", 40, std::nullopt}}));
  EXPECT_EQ(s.total_seconds, 140);
  EXPECT_EQ(s.active_seconds, 1850);
  EXPECT_EQ(s.yesterday_seconds, 30);
  // Neither remembered nor running: no "icon" key at all, not a null.
  EXPECT_EQ(json::dump(shell::to_ordered(s.apps[0])), R"({"appName":"Mail","seconds":100})");
}

TEST_F(SummaryTest, OnlyTheFirstEightKeptRowsAreLookedUpAndEachIconIsAskedOnce) {
  // Twelve applications, seconds descending, with an excluded one among the first eight.
  std::vector<std::pair<std::string, std::string>> apps;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "App" + std::to_string(i);
    usage("2025-06-10", name, 1000 - i * 10);
    apps.emplace_back(name, "com.example.app" + std::to_string(i));
    icon(apps.back().second);
  }
  usage("2025-06-10", "loginwindow", 995);
  running(apps);

  auto first = summary();
  ASSERT_EQ(first.apps.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first.apps[i].app_name, "App" + std::to_string(i));
    if (i < 8) {
      EXPECT_EQ(first.apps[i].icon, icon_of("com.example.app" + std::to_string(i)));
    } else {
      EXPECT_EQ(first.apps[i].icon, std::nullopt);
    }
  }
  auto asked = runs();
  ASSERT_EQ(asked.size(), 9u) << "running applications once, then eight icons";
  EXPECT_EQ(asked[0], std::vector<std::string>{"running-apps"});
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(asked[i + 1], (std::vector<std::string>{"icon", "com.example.app" + std::to_string(i)}));
  }
  // Bundles are learned for the looked-up rows only.
  EXPECT_EQ(agent_->app_bundle("App7"), "com.example.app7");
  EXPECT_EQ(agent_->app_bundle("App8"), std::nullopt);

  // Warm: every bundle remembered, every icon cached: the helper is not started at all.
  EXPECT_EQ(summary(), first);
  EXPECT_TRUE(runs().empty());
}

TEST_F(SummaryTest, LearnedBundlesOutliveTheRunningAppAndWinOverAnotherReport) {
  usage("2025-06-10", "Editor", 300);
  usage("2025-06-10", "Chat", 200);
  usage("2025-06-10", "Player", 100);
  running({{"Editor", "com.example.editor"}, {"Chat", "com.example.chat-old"}, {"Chat", "com.example.chat"}});
  icon("com.example.editor");
  icon("com.example.chat");
  icon("com.example.other-editor");

  auto s = summary();
  EXPECT_EQ(s.apps[0].icon, icon_of("com.example.editor"));
  EXPECT_EQ(s.apps[1].icon, icon_of("com.example.chat")) << "the later of two running apps with one name wins";
  EXPECT_EQ(s.apps[2].icon, std::nullopt);
  EXPECT_EQ(agent_->app_bundle("Chat"), "com.example.chat");
  EXPECT_EQ(agent_->app_bundle("Player"), std::nullopt);

  // The editor has quit and something else now runs under its name; a fresh process (empty cache)
  // still finds the remembered bundle.
  running({{"Editor", "com.example.other-editor"}});
  shell::IconCache fresh;
  auto later = shell::today_summary(*agent_, fresh);
  EXPECT_EQ(later.apps[0].icon, icon_of("com.example.editor"));
  EXPECT_EQ(later.apps[1].icon, icon_of("com.example.chat"));
}

TEST_F(SummaryTest, IconFailuresAreAskedAgainAndCachedIconsSurviveAMissingHelper) {
  usage("2025-06-10", "Mail", 300);
  usage("2025-06-10", "Notes", 200);
  usage("2025-06-10", "Maps", 100);
  usage("2025-06-10", "Music", 50);
  running({{"Mail", "com.example.mail"}, {"Notes", "com.example.notes"}, {"Maps", "com.example.maps"},
           {"Music", "com.example.music"}});
  icon("com.example.mail");
  icon("com.example.notes", {{"stdout", R"({"png":null})"}});
  icon("com.example.maps", {{"stderr", "no icon service"}, {"exit", 3}});
  icon("com.example.music", {{"stdout", "not json"}});

  auto s = summary();
  EXPECT_EQ(s.apps[0].icon, icon_of("com.example.mail"));
  EXPECT_EQ(s.apps[1].icon, std::nullopt);
  EXPECT_EQ(s.apps[2].icon, std::nullopt);
  EXPECT_EQ(s.apps[3].icon, std::nullopt);
  EXPECT_EQ(runs().size(), 5u);

  // Nothing was cached for the three failures: they are asked again, the mail icon is not.
  summary();
  EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{
                        {"icon", "com.example.notes"}, {"icon", "com.example.maps"}, {"icon", "com.example.music"}}));

  // No helper at all: the cached icon stays, the others have none, the summary still stands.
  helper::Options nowhere{.dir = dir_ / "no-helper-here"};
  auto without = summary(nowhere);
  ASSERT_EQ(without.apps.size(), 4u);
  EXPECT_EQ(without.apps[0].icon, icon_of("com.example.mail"));
  EXPECT_EQ(without.apps[1].icon, std::nullopt);
  EXPECT_EQ(without.total_seconds, 650);
}

TEST_F(SummaryTest, BadRunningAppsAnswersLeaveRowsWithoutIcons) {
  usage("2025-06-10", "Mail", 300);
  icon("com.example.mail");
  for (const std::string bad : {R"([{"name":"Mail"}])", R"({"name":"Mail","bundleId":"com.example.mail"})", "[", ""}) {
    SCOPED_TRACE(bad);
    helper_.answer("running-apps", {{"stdout", bad}});
    EXPECT_EQ(summary().apps, (std::vector<AppUsage>{{"Mail", 300, std::nullopt}}));
    EXPECT_EQ(agent_->app_bundle("Mail"), std::nullopt);
  }
  helper_.answer("running-apps", {{"stderr", "boom"}, {"exit", 1}});
  EXPECT_EQ(summary().apps[0].icon, std::nullopt);
}

TEST(AggregateSaas, GroupsByServiceNameSortsStablyAndKeepsSix) {
  struct Case {
    const char* name;
    std::vector<queue::Usage> rows;
    std::vector<SaasUsage> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one service from two domains keeps the first row's domain",
       {{"notion.so", 300}, {"www.notion.com", 200}},
       {{"Notion", "notion.so", 500}}},
      {"a later row can lift a name above an earlier one; hosts without a service stand as they are",
       {{"example.org", 400}, {"mail.google.com", 300}, {"Mail.Google.com", 200}},
       {{"Gmail", "mail.google.com", 500}, {"example.org", "example.org", 400}}},
      {"ties keep the order in which names first appeared",
       {{"b.example", 100}, {"a.example", 100}, {"slack.com", 60}, {"c.example", 100}, {"app.slack.com", 40}},
       {{"b.example", "b.example", 100},
        {"a.example", "a.example", 100},
        {"Slack", "slack.com", 100},
        {"c.example", "c.example", 100}}},
      {"seven services: the last of the smallest goes",
       {{"s1.example", 70}, {"s2.example", 60}, {"s3.example", 50}, {"s4.example", 40}, {"s5.example", 30},
        {"s6.example", 10}, {"s7.example", 10}},
       {{"s1.example", "s1.example", 70},
        {"s2.example", "s2.example", 60},
        {"s3.example", "s3.example", 50},
        {"s4.example", "s4.example", 40},
        {"s5.example", "s5.example", 30},
        {"s6.example", "s6.example", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::aggregate_saas(c.rows), c.expected);
  }
}

TEST_F(SummaryTest, WebServicesComeFromTodaysDomainRows) {
  domain("2025-06-10", "docs.google.com", 120);
  domain("2025-06-10", "github.com", 300);
  domain("2025-06-10", "gist.github.com", 30);
  domain("2025-06-09", "zoom.us", 900);
  EXPECT_EQ(json::dump(shell::to_ordered(summary())["saas"]),
            R"([{"name":"GitHub","domain":"github.com","seconds":330},)"
            R"({"name":"Googleドキュメント","domain":"docs.google.com","seconds":120}])");
}

TEST_F(SummaryTest, YesterdayIsTheDateOfOneDayOfSecondsAgoAcrossADaylightSavingChange) {
  // 2025-03-09 in New York was 23 hours long; at 00:30 local time on the 10th, 86,400 seconds ago
  // was 23:30 on the 8th.
  ScopedTimeZone new_york("America/New_York");
  clock_.set(time::utc(2025, 3, 10, 4, 30, 0));
  usage("2025-03-08", "Mail", 70);
  usage("2025-03-08", "LogonUI", 5);
  usage("2025-03-09", "Mail", 9000);
  usage("2025-03-10", "Mail", 11);
  EXPECT_EQ(summary().yesterday_seconds, 70);
  EXPECT_EQ(summary().total_seconds, 11);

  // An hour later the day before is the calendar day before again.
  clock_.set(time::utc(2025, 3, 10, 5, 30, 0));
  EXPECT_EQ(summary().yesterday_seconds, 9000);
}

}  // namespace
}  // namespace ordovane
