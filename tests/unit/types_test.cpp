#include "agent/types.h"

#include <gtest/gtest.h>

#include "common/time.h"

namespace ordovane {
namespace {

types::WorkEvent minimal() {
  types::WorkEvent e;
  e.id = "0b6f2a57-5d1c-4a8e-9d3e-0c4a1f2b3c4d";
  e.organization_id = "org";
  e.user_id = "user";
  e.device_id = "dev";
  e.started_at = time::rfc3339_ms(time::utc(2025, 3, 1, 9, 15, 30));
  e.ended_at = time::rfc3339_ms(time::utc(2025, 3, 1, 9, 16, 0, 250));
  e.duration_seconds = 30;
  e.app_name = "Slack";
  e.is_active = true;
  return e;
}

TEST(WorkEvent, NineKeysWithoutOptionals) {
  EXPECT_EQ(types::to_json_text(minimal()),
            R"({"id":"0b6f2a57-5d1c-4a8e-9d3e-0c4a1f2b3c4d","organizationId":"org","userId":"user",)"
            R"("deviceId":"dev","startedAt":"2025-03-01T09:15:30.000Z","endedAt":"2025-03-01T09:16:00.250Z",)"
            R"("durationSeconds":30,"appName":"Slack","isActive":true})");
}

TEST(WorkEvent, RoundTripWithAllFields) {
  auto e = minimal();
  e.window_title = "会議メモ \"草案\"";
  e.url = "https://docs.example.com/d/1?x=1";
  e.domain = "docs.example.com";
  e.is_active = false;
  auto text = types::to_json_text(e);
  EXPECT_NE(text.find(R"("appName":"Slack","windowTitle":"会議メモ \"草案\"","url":)"), std::string::npos);
  auto back = types::parse_work_event(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  // The generic value has the same keys, ordered by byte when written.
  EXPECT_TRUE(json::dump(types::to_json_value(e)).starts_with(R"({"appName":"Slack","deviceId":"dev","domain":)"));
  EXPECT_EQ(types::to_json_value(e).size(), 12u);
}

TEST(WorkEvent, NullOptionalsAndUnknownKeysRead) {
  auto text = types::to_json_text(minimal());
  std::string with_null = text.substr(0, text.size() - 1) + R"(,"windowTitle":null,"category":"dev"})";
  auto e = types::parse_work_event(with_null);
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->window_title);
  EXPECT_EQ(types::to_json_text(*e), text);
}

TEST(WorkEvent, RefusedPayloads) {
  auto base = json::parse(types::to_json_text(minimal())).value();
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
  };
  const Case cases[] = {
      {"no isActive", [](json::Value& v) { v.erase("isActive"); }},
      {"no id", [](json::Value& v) { v.erase("id"); }},
      {"fractional duration", [](json::Value& v) { v["durationSeconds"] = 12.5; }},
      {"duration as text", [](json::Value& v) { v["durationSeconds"] = "12"; }},
      {"duration past i64", [](json::Value& v) { v["durationSeconds"] = 9223372036854775808ull; }},
      {"isActive as number", [](json::Value& v) { v["isActive"] = 1; }},
      {"url as number", [](json::Value& v) { v["url"] = 5; }},
      {"appName null", [](json::Value& v) { v["appName"] = nullptr; }},
  };
  for (const auto& c : cases) {
    auto v = base;
    c.change(v);
    EXPECT_FALSE(types::parse_work_event(json::dump(v))) << c.name;
  }
  auto text = types::to_json_text(minimal());
  EXPECT_FALSE(types::parse_work_event(text.substr(0, text.size() - 1) + R"(,"id":"again"})"));
  EXPECT_FALSE(types::parse_work_event(R"({"ID":"x"})"));
}

}  // namespace
}  // namespace ordovane

// ---- Domains ----

namespace ordovane {
namespace {

TEST(NormalizeDomain, AddressesAndHosts) {
  struct Case {
    const char* input;
    const char* host;
  };
  const Case cases[] = {
      {"https://user:pa55@Docs.Example.COM:8443/path/x?q=1#frag", "docs.example.com"},
      {"example.com/path/to", "example.com"},
      {"example.com:8080", "example.com"},
      {"example.com?x=1", "example.com"},
      {"example.com#top", "example.com"},
      {"mailto:someone@Example.jp", "example.jp"},
      {"a@b@host.test/x", "host.test"},
      {"about:blank", "about"},
      {"file:///Users/me/a.html", ""},
      {"https://WWW.Example.com/", "www.example.com"},
      {"https://www.Example.com/", "example.com"},
      {"www.www.example.com", "example.com"},
      {"www.", ""},
      {"example.com/?next=https://inner.test/x", "inner.test"},
      {"", ""},
      {"://", ""},
      {" Example.com ", " example.com "},
      {"https://%65xample.com", "%65xample.com"},
      {"https://BÜCHER.de/", "bücher.de"},
  };
  for (const auto& c : cases) EXPECT_EQ(types::normalize_domain(c.input), c.host) << c.input;
}

}  // namespace
}  // namespace ordovane
