#include "agent/policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/time.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFull =
    R"({"version":7,"processingMode":"cloud_image_ocr","activeHours":{"start":"09:00","end":"18:00",)"
    R"("timezone":"Asia/Tokyo"},"excludedApps":["1Password","会計"],"excludedDomains":["bank.example.jp"],)"
    R"("collectWindowTitle":true,"storeFullUrl":false,"anonymizeUsers":true,"retentionDays":-30,)"
    R"("collectionEnabled":true,"ocrLevel":255,"perceptionMode":"local"})";

policy::CollectionPolicy open_policy() {
  policy::CollectionPolicy p;
  p.active_hours = {"00:00", "23:59", "Asia/Tokyo"};
  p.collection_enabled = true;
  return p;
}

// The instant at which the wall clock in Tokyo (UTC+9 all year) shows hh:mm:ss on 2025-03-02.
time::TimePoint tokyo(unsigned hour, unsigned minute, unsigned second = 0) {
  return time::utc(2025, 3, 1, 15) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

TEST(PolicyJson, FullDocumentReadsAndWritesBackInDeclarationOrder) {
  auto p = policy::parse_policy(kFull);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->version, 7);
  EXPECT_EQ(p->active_hours, (policy::ActiveHours{"09:00", "18:00", "Asia/Tokyo"}));
  EXPECT_EQ(p->excluded_apps, (std::vector<std::string>{"1Password", "会計"}));
  EXPECT_EQ(p->retention_days, -30);
  EXPECT_EQ(p->ocr_level, 255);
  EXPECT_EQ(p->perception_mode, "local");
  EXPECT_EQ(policy::to_json_text(*p), kFull);
}

TEST(PolicyJson, DefaultsAndSkippedKeys) {
  auto p = policy::parse_policy(
      R"({"version":1,"activeHours":{"start":"00:00","end":"23:59","timezone":"UTC","note":{"a":[1]}},)"
      R"("excludedApps":[],"excludedDomains":[],"collectWindowTitle":false,"storeFullUrl":false,)"
      R"("anonymizeUsers":false,"retentionDays":0,"collectionEnabled":true,"ocrLevel":0,)"
      R"("extra":{"nested":null},"more":[1,"x",null],"Version":"ignored"} )");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->processing_mode, "");
  EXPECT_EQ(p->perception_mode, policy::default_perception_mode());
  EXPECT_EQ(policy::default_perception_mode(), "cloud");
  EXPECT_EQ(p->active_hours.timezone, "UTC");
}

TEST(PolicyJson, RefusedDocuments) {
  const auto base = json::parse(kFull).value();
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  };
  const Case cases[] = {
      {"processingMode null", [](json::Value& v) { v["processingMode"] = nullptr; }},
      {"perceptionMode null", [](json::Value& v) { v["perceptionMode"] = nullptr; }},
      {"ocrLevel 256", [](json::Value& v) { v["ocrLevel"] = 256; }},
      {"ocrLevel -1", [](json::Value& v) { v["ocrLevel"] = -1; }},
      {"version 1.5", [](json::Value& v) { v["version"] = 1.5; }},
      {"version as text", [](json::Value& v) { v["version"] = "3"; }},
      {"retentionDays past i64", [](json::Value& v) { v["retentionDays"] = 9223372036854775808ull; }},
      {"no activeHours", [](json::Value& v) { v.erase("activeHours"); }},
      {"activeHours null", [](json::Value& v) { v["activeHours"] = nullptr; }},
      {"no timezone", [](json::Value& v) { v["activeHours"].erase("timezone"); }},
      {"start as number", [](json::Value& v) { v["activeHours"]["start"] = 900; }},
      {"key differing in case", [](json::Value& v) {
         v["collectionenabled"] = v["collectionEnabled"];
         v.erase("collectionEnabled");
       }},
      {"no excludedDomains", [](json::Value& v) { v.erase("excludedDomains"); }},
      {"excludedApps holds a number", [](json::Value& v) { v["excludedApps"].push_back(1); }},
      {"excludedApps as text", [](json::Value& v) { v["excludedApps"] = "Slack"; }},
      {"storeFullUrl as number", [](json::Value& v) { v["storeFullUrl"] = 0; }},
      {"anonymizeUsers null", [](json::Value& v) { v["anonymizeUsers"] = nullptr; }},
  };
  for (const auto& c : cases) {
    auto v = base;
    c.change(v);
    EXPECT_FALSE(policy::parse_policy(json::dump(v))) << c.name;
  }
  const std::string text = kFull;
  const auto repeated = policy::parse_policy(text.substr(0, text.size() - 1) + R"(,"version":8})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), fmt::format("duplicate field `version` at line 1 column {}", text.size() + 1));
  EXPECT_FALSE(policy::parse_policy(text + "{}"));
  EXPECT_FALSE(policy::parse_policy("[]"));
  EXPECT_FALSE(policy::parse_policy(""));
}

TEST(PolicyHours, WindowsComparedAsTextInTheZone) {
  struct Case {
    const char* start;
    const char* end;
    unsigned hour, minute;
    bool inside;
  };
  const Case cases[] = {
      {"22:00", "06:00", 23, 30, true},  {"22:00", "06:00", 0, 0, true},
      {"22:00", "06:00", 5, 59, true},   {"22:00", "06:00", 6, 0, true},
      {"22:00", "06:00", 6, 1, false},   {"22:00", "06:00", 21, 59, false},
      {"22:00", "06:00", 22, 0, true},   {"09:00", "18:00", 9, 0, true},
      {"09:00", "18:00", 18, 0, true},   {"09:00", "18:00", 8, 59, false},
      {"09:00", "18:00", 18, 1, false},  {"12:00", "12:00", 12, 0, true},
      {"12:00", "12:00", 11, 59, false}, {"12:00", "12:00", 12, 1, false},
      // "9:00" sorts after "18:00", so the window crosses midnight and covers 00:00 to 18:00.
      {"9:00", "18:00", 0, 0, true},     {"9:00", "18:00", 18, 0, true},
      {"9:00", "18:00", 18, 1, false},   {"9:00", "18:00", 23, 59, false},
      {"00:00", "23:59", 23, 59, true},  {"00:00", "23:59", 0, 0, true},
  };
  for (const auto& c : cases) {
    auto p = open_policy();
    p.active_hours = {c.start, c.end, "Asia/Tokyo"};
    EXPECT_EQ(p.within_active_hours(tokyo(c.hour, c.minute)), c.inside)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
  }
  // The whole last minute counts, up to its last second.
  auto p = open_policy();
  p.active_hours = {"09:00", "18:00", "Asia/Tokyo"};
  EXPECT_TRUE(p.within_active_hours(tokyo(18, 0, 59) + 999ms));
  EXPECT_FALSE(p.within_active_hours(tokyo(8, 59, 59) + 999ms));
  time::ManualClock clock(tokyo(18, 0));
  EXPECT_TRUE(p.within_active_hours(clock));
  clock.advance(60s);
  EXPECT_FALSE(p.within_active_hours(clock));
}

TEST(PolicyHours, ZoneRulesAndNames) {
  auto p = open_policy();
  // 13:30 UTC is 09:30 in New York in summer (UTC-4) and 08:30 in winter (UTC-5).
  p.active_hours = {"09:00", "17:00", "America/New_York"};
  EXPECT_TRUE(p.within_active_hours(time::utc(2025, 7, 15, 13, 30)));
  EXPECT_FALSE(p.within_active_hours(time::utc(2025, 1, 15, 13, 30)));

  // Link names resolve to their zones: the one-minute window is enforced, not left open.
  struct Link {
    const char* name;
    time::TimePoint at_nine;
  };
  const Link links[] = {{"Japan", time::utc(2025, 3, 1, 0, 0)},
                        {"US/Pacific", time::utc(2025, 7, 15, 16, 0)},
                        {"US/Pacific", time::utc(2025, 1, 15, 17, 0)}};
  for (const auto& link : links) {
    p.active_hours = {"09:00", "09:00", link.name};
    EXPECT_TRUE(p.within_active_hours(link.at_nine)) << link.name;
    EXPECT_FALSE(p.within_active_hours(link.at_nine + 1min)) << link.name;
  }

  // A name the database does not hold leaves the window unenforced at every minute.
  for (const char* zone : {"", "asia/tokyo", "Mars/Olympus_Mons", "Asia/Tokyo ", "/usr/share/zoneinfo/Asia/Tokyo",
                           "../zoneinfo/Asia/Tokyo", "Asia/Tokyo\n"}) {
    p.active_hours = {"12:00", "12:00", zone};
    for (unsigned hour = 0; hour < 24; hour += 5) {
      EXPECT_TRUE(p.within_active_hours(tokyo(hour, 7))) << "'" << zone << "' " << hour;
    }
  }
}

TEST(PolicyCollect, SwitchAndHoursComeFirst) {
  auto p = open_policy();
  p.collection_enabled = false;
  for (auto hour : {0u, 12u, 23u}) {
    EXPECT_FALSE(p.should_collect("Slack", std::nullopt, tokyo(hour, 0)));
    EXPECT_FALSE(p.should_collect("Slack", "slack.com", tokyo(hour, 0)));
  }
  p = open_policy();
  p.active_hours = {"09:00", "18:00", "Asia/Tokyo"};
  EXPECT_FALSE(p.should_collect("Slack", std::nullopt, tokyo(8, 59)));
  EXPECT_TRUE(p.should_collect("Slack", std::nullopt, tokyo(9, 0)));
  time::ManualClock clock(tokyo(18, 1));
  EXPECT_FALSE(p.should_collect("Slack", std::nullopt, clock));
}

TEST(PolicyCollect, ApplicationsBySubstringIgnoringCase) {
  struct Case {
    std::vector<std::string> excluded;
    const char* app;
    bool collect;
  };
  const Case cases[] = {
      {{"Code"}, "Xcode", false},
      {{"Code"}, "Visual Studio Code", false},
      {{"Code"}, "Cursor", true},
      {{"SLACK"}, "slack", false},
      {{"Cursor", "Code"}, "Code Helper", false},
      {{"ÄRZTE"}, "Ärzteportal", false},
      {{""}, "Finder", false},
      {{""}, "", false},
      {{"Code"}, "", true},
      {{}, "", true},
  };
  for (const auto& c : cases) {
    auto p = open_policy();
    p.excluded_apps = c.excluded;
    EXPECT_EQ(p.should_collect(c.app, std::nullopt, tokyo(10, 0)), c.collect) << c.app;
  }
}

TEST(PolicyCollect, DomainsByPlainSuffixOfNormalisedHosts) {
  struct Case {
    std::vector<std::string> excluded;
    std::optional<std::string> domain;
    bool collect;
  };
  const std::vector<std::string> full = {"https://www.example.com/login?next=/"};
  const Case cases[] = {
      {full, "example.com", false},
      {full, "mail.example.com", false},
      {full, "myexample.com", false},  // no dot needed before the entry
      {full, "https://User@Mail.EXAMPLE.com:8443/inbox", false},
      {full, "example.com.evil.test", true},
      {full, "example.org", true},
      {full, "", true},
      {full, std::nullopt, true},
      {{""}, "slack.com", false},
      {{""}, "", false},
      {{"://"}, "slack.com", false},
      {{""}, std::nullopt, true},
      {{"://"}, std::nullopt, true},
      {{"Bank.Example.JP"}, "www.bank.example.jp", false},
      {{}, "anything.test", true},
  };
  for (const auto& c : cases) {
    auto p = open_policy();
    p.excluded_domains = c.excluded;
    std::optional<std::string_view> domain;
    if (c.domain) domain = *c.domain;
    EXPECT_EQ(p.should_collect("Safari", domain, tokyo(10, 0)), c.collect)
        << (c.excluded.empty() ? "(none)" : c.excluded[0]) << " / " << c.domain.value_or("(no domain)");
  }
  // The application list still applies when a domain is given.
  auto p = open_policy();
  p.excluded_apps = {"Safari"};
  EXPECT_FALSE(p.should_collect("Safari", "slack.com", tokyo(10, 0)));
}

}  // namespace
}  // namespace ordovane
