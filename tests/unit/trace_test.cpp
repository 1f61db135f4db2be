#include "trace/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/time.h"

namespace ordovane {
namespace {

const time::TimePoint kNoon = time::utc(2025, 3, 3, 12);

// Everything allowed around the clock: titles and full addresses kept.
policy::CollectionPolicy open_policy() {
  policy::CollectionPolicy p;
  p.active_hours = {"00:00", "23:59", "UTC"};
  p.collection_enabled = true;
  p.collect_window_title = true;
  p.store_full_url = true;
  return p;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
  std::function<void(policy::CollectionPolicy&)> change = [](policy::CollectionPolicy&) {};
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto policy = open_policy();
    c.change(policy);
    EXPECT_EQ(trace::shape_trace_lines(c.in, policy, kNoon), c.out) << c.name;
  }
}

TEST(ShapeTraceLines, SplittingAndUnparsableLines) {
  expect_cases({
      {"empty input", "", ""},
      {"only line feeds", "\n\n\n", ""},
      {"last line without a line feed", R"({"b":1,"a":2})", "{\"a\":2,\"b\":1}\n"},
      {"carriage return before the line feed is white space", "{\"a\":1}\r\n\r\n", "{\"a\":1}\n"},
      {"unparsable pieces vanish and the rest keep their order",
       "{\"n\":1}\nnot json\n{\"n\":2} {\"n\":3}\n   \n{\"t\":\"\xff\"}\n{\"k\":1,\"k\":2}\n\n{\"n\":4}\n",
       "{\"n\":1}\n{\"n\":4}\n"},
      {"texts unescaped but for what JSON needs, numbers as parsed",
       R"({"t":"a\/b \u65e5\u672c \"q\" \\ \n","f":1.5,"i":-3,"u":18446744073709551615,"e":1E2})",
       "{\"e\":100.0,\"f\":1.5,\"i\":-3,\"t\":\"a/b 日本 \\\"q\\\" \\\\ \\n\",\"u\":18446744073709551615}\n"},
  });
}

TEST(ShapeTraceLines, KeysInAscendingByteOrderAtEveryDepth) {
  const std::string a = R"({"z":{"y":[{"b":1,"a":{"d":2,"c":3}}],"x":1},"Z":0,"é":1,"a":0})";
  const std::string b = R"({"a":0,"é":1,"Z":0,"z":{"x":1,"y":[{"a":{"c":3,"d":2},"b":1}]}})";
  const std::string expected = "{\"Z\":0,\"a\":0,\"z\":{\"x\":1,\"y\":[{\"a\":{\"c\":3,\"d\":2},\"b\":1}]},\"é\":1}\n";
  EXPECT_EQ(trace::shape_trace_lines(a + "\n" + b + "\n", open_policy(), kNoon), expected + expected);
}

TEST(ShapeTraceLines, RecordingRulesDropLines) {
  const std::string slack = R"({"app":"Slack","kind":"click"})" "\n";
  expect_cases({
      {"password manager", R"({"app":"1Password 7","kind":"click"})" "\n" + slack, slack},
      {"application excluded by the policy", R"({"app":"Secret会計 Tool"})" "\n" + slack, slack,
       [](auto& p) { p.excluded_apps = {"会計"}; }},
      {"host excluded by the policy", R"({"app":"Safari","url":"https://www.Bank.example.jp/x"})" "\n" + slack,
       slack, [](auto& p) { p.excluded_domains = {"bank.example.jp"}; }},
      {"collection disabled", slack + "[1,2]\n", "", [](auto& p) { p.collection_enabled = false; }},
      {"outside the active hours", slack, "", [](auto& p) { p.active_hours = {"09:00", "11:59", "UTC"}; }},
      // No "app" and no "url": the empty name with no host, which a domain rule never hits.
      {"neither app nor url", "{\"seq\":1}\n", "{\"seq\":1}\n", [](auto& p) { p.excluded_domains = {"example.com"}; }},
      {"an app that is no text counts as the empty name", "{\"app\":5}\n", "{\"app\":5}\n",
       [](auto& p) { p.excluded_apps = {"5"}; }},
      {"a url that is no text gives no host", "{\"url\":7}\n", "{\"url\":7}\n",
       [](auto& p) { p.excluded_domains = {"7"}; }},
  });
}

TEST(ShapeTraceLines, LinesThatAreNotObjects) {
  expect_cases({
      {"array kept compact", "[ 1 , 2 , 3 ]\n", "[1,2,3]\n"},
      {"number and text kept as parsed, never rewritten", "42\n\"a@example.com\"\n", "42\n\"a@example.com\"\n",
       [](auto& p) { p.store_full_url = false; }},
      {"dropped when the empty name may not be recorded", "[1,2,3]\n", "", [](auto& p) { p.excluded_apps = {""}; }},
  });
}

TEST(ShapeTraceLines, CredentialScreensLoseTheirScreenshots) {
  const std::string shots =
      R"("kind":"click","screenshotCrop":"frames/3-crop.jpg","screenshotFull":"frames/3-full.jpg","seq":3)";
  expect_cases({
      {"sign-in address", R"({"url":"https://example.com/login",)" + shots + "}\n",
       "{\"kind\":\"click\",\"seq\":3,\"url\":\"https://example.com/login\"}\n"},
      {"sign-in title", R"({"windowTitle":"Sign-In",)" + shots + "}\n",
       "{\"kind\":\"click\",\"seq\":3,\"windowTitle\":\"Sign-In\"}\n"},
      // The test sees the address before its query is cut and the title before the policy drops it.
      {"sign-in word only in the query", R"({"url":"https://example.com/p?next=/login",)" + shots + "}\n",
       "{\"kind\":\"click\",\"seq\":3,\"url\":\"https://example.com/p\"}\n"},
      {"title removed by the policy afterwards", R"({"windowTitle":"Sign-In",)" + shots + "}\n",
       "{\"kind\":\"click\",\"seq\":3}\n", [](auto& p) { p.collect_window_title = false; }},
      {"address removed by the policy afterwards", R"({"url":"https://example.com/login",)" + shots + "}\n",
       "{\"kind\":\"click\",\"seq\":3}\n", [](auto& p) { p.store_full_url = false; }},
      {"ordinary screen keeps them", R"({"url":"https://example.com/docs",)" + shots + "}\n",
       "{" + shots + ",\"url\":\"https://example.com/docs\"}\n"},
      {"a title inside target is not the screen's title", R"({"target":{"windowTitle":"Sign-In"},)" + shots + "}\n",
       "{" + shots + ",\"target\":{\"windowTitle\":\"Sign-In\"}}\n"},
  });
}

TEST(ShapeTraceLines, MasksEachTextField) {
  expect_cases({
      {"targetOcrText", R"({"targetOcrText":"mail taro@example.co.jp"})" "\n",
       "{\"targetOcrText\":\"mail [EMAIL]\"}\n"},
      {"windowTitle", R"({"windowTitle":"TEL 03-1234-5678"})" "\n", "{\"windowTitle\":\"TEL [PHONE]\"}\n"},
      {"target's windowTitle, label and value",
       R"({"target":{"windowTitle":"a@example.com","label":"TEL 03-1234-5678","value":"番号 12345678",)"
       R"("role":"AXButton"}})" "\n",
       R"({"target":{"label":"TEL [PHONE]","role":"AXButton","value":"番号 [NUMBER]","windowTitle":"[EMAIL]"}})" "\n"},
      {"each text near the target, in order",
       R"({"target":{"nearbyText":["b@example.com",5,"plain","TEL 03-1234-5678",null],"path":["a@example.com"]}})" "\n",
       "{\"target\":{\"nearbyText\":[\"[EMAIL]\",5,\"plain\",\"TEL [PHONE]\",null],\"path\":[\"a@example.com\"]}}\n"},
      {"values of other types stay",
       R"({"windowTitle":12,"targetOcrText":["a@example.com"],"target":{"label":{"x":1},"nearbyText":"a@example.com"}})"
       "\n",
       R"({"target":{"label":{"x":1},"nearbyText":"a@example.com"},"targetOcrText":["a@example.com"],"windowTitle":12})"
       "\n"},
      {"target that is no object stays", R"({"target":"a@example.com"})" "\n", "{\"target\":\"a@example.com\"}\n",
       [](auto& p) { p.collect_window_title = false; }},
      {"other keys are not shaping's", R"({"key":"a@example.com","app":"Mail a@example.com"})" "\n",
       "{\"app\":\"Mail a@example.com\",\"key\":\"a@example.com\"}\n"},
  });
}

TEST(ShapeTraceLines, WindowTitlesByPolicy) {
  const std::string focus = R"({"schema":"ordovane.focus.v0","windowTitle":"Report","app":"Numbers"})" "\n";
  const std::string action =
      R"({"kind":"click","target":{"windowTitle":"Report","label":"a@example.com","role":"AXButton"}})" "\n";
  expect_cases({
      {"focus record loses its title", focus, "{\"app\":\"Numbers\",\"schema\":\"ordovane.focus.v0\"}\n",
       [](auto& p) { p.collect_window_title = false; }},
      {"action record loses the title in its target", action,
       "{\"kind\":\"click\",\"target\":{\"label\":\"[EMAIL]\",\"role\":\"AXButton\"}}\n",
       [](auto& p) { p.collect_window_title = false; }},
      {"titles allowed", focus, "{\"app\":\"Numbers\",\"schema\":\"ordovane.focus.v0\",\"windowTitle\":\"Report\"}\n"},
      {"a title that is a number is left alone when allowed", "{\"windowTitle\":7}\n", "{\"windowTitle\":7}\n"},
  });
}

TEST(ShapeTraceLines, AddressesByPolicy) {
  expect_cases({
      {"query and fragment cut", R"({"url":"https://example.com/a/b?q=1#top"})" "\n",
       "{\"url\":\"https://example.com/a/b\"}\n"},
      {"fragment before query", R"({"url":"https://example.com/a#x?y"})" "\n", "{\"url\":\"https://example.com/a\"}\n"},
      {"user information dropped", R"({"url":"https://user:pass@example.com/p?q"})" "\n",
       "{\"url\":\"https://example.com/p\"}\n"},
      {"address that is no text kept when full addresses are allowed", "{\"url\":[1]}\n", "{\"url\":[1]}\n"},
      {"no address at all when full addresses are not stored",
       R"({"url":"https://example.com/a","n":1})" "\n{\"url\":null}\n",
       "{\"n\":1}\n{}\n", [](auto& p) { p.store_full_url = false; }},
  });
}

TEST(StripUrlSecrets, Table) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"https://example.com/p?q=1#f", "https://example.com/p"},
      {"https://example.com/p#f?q", "https://example.com/p"},
      {"https://example.com", "https://example.com"},
      {"?x=1", ""},
      {"#x", ""},
      {"", ""},
      // User information goes with the rest of the secrets; the host, port and path stay.
      {"https://user:pass@host/p?q", "https://host/p"},
      {"https://user@host:8443/p", "https://host:8443/p"},
      {"https://a@b:c@host/", "https://host/"},
      {"HTTPS://U:P@Host", "HTTPS://Host"},
      {"//user:pw@host/x", "//host/x"},
      {"https://@host/", "https://host/"},
      {"https://host/p@q", "https://host/p@q"},
      {"https://host?u=a@b", "https://host"},
      {"https://host#me@x", "https://host"},
      {"mailto:taro@example.com", "mailto:taro@example.com"},
      {"file:///Users/taro/a@b.txt", "file:///Users/taro/a@b.txt"},
  };
  for (const auto& r : rows) EXPECT_EQ(trace::strip_url_secrets(r.in), r.out) << r.in;
}

TEST(UploadSummary, WritesKeysInDeclarationOrder) {
  EXPECT_EQ(trace::to_json_text(trace::UploadSummary{"ep-1", 2, 18446744073709551615ull}),
            R"({"sessionId":"ep-1","bundles":2,"frames":18446744073709551615})");
}

}  // namespace
}  // namespace ordovane
