#include "framework/core/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_backend.h"
#include "framework/core/capability.h"
#include "framework/core/tasks.h"
#include "test_support.h"

namespace ordovane {
namespace {

using framework::Answer;
using framework::Args;
using framework::Invocation;
using framework::JsonText;
using framework::Reply;
using framework::Router;

constexpr std::string_view kPage = "ordovane://localhost/index.html";

framework::Authority authority() {
  framework::Capability c;
  c.identifier = "test";
  c.windows = {"main"};
  c.permissions = {"core:default", "core:window:allow-set-size"};
  auto a = framework::Authority::resolve(framework::framework_manifests(), c);
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

struct Harness {
  fakes::FakeLoop loop;
  Router router{authority(), framework::tasks::spawn};

  struct Seen {
    std::vector<Answer> answers;
    std::thread::id thread;
  };

  std::shared_ptr<Seen> call(std::string command, json::Value args = json::Value::object(), std::string window = "main",
                             std::string_view page = kPage) {
    auto seen = std::make_shared<Seen>();
    Invocation call{std::move(command), std::move(args), std::move(window), std::string(page)};
    Reply reply(
        call.command,
        [seen](const Answer& a) {
          seen->answers.push_back(a);
          seen->thread = std::this_thread::get_id();
        },
        [this](std::function<void()> work) {
          if (loop.on_main_thread()) {
            work();
          } else {
            loop.post(std::move(work));
          }
        });
    router.invoke(call, reply);
    return seen;
  }
};

std::string rejected(const std::shared_ptr<Harness::Seen>& seen) {
  if (seen->answers.size() != 1) return fmt::format("{} answers", seen->answers.size());
  if (seen->answers[0]) return "resolved with " + seen->answers[0]->text;
  return seen->answers[0].error();
}

std::string resolved(const std::shared_ptr<Harness::Seen>& seen) {
  if (seen->answers.size() != 1) return fmt::format("{} answers", seen->answers.size());
  if (!seen->answers[0]) return "rejected with " + seen->answers[0].error();
  return seen->answers[0]->text;
}

TEST(Router, UnknownNamesAreRefusedWithTheFrameworkText) {
  Harness h;
  ASSERT_TRUE(h.router.add("hostname", Router::Run::main_thread, [](const Invocation&) -> Answer { return json::Value("Mac"); }));
  EXPECT_EQ(resolved(h.call("hostname")), "\"Mac\"");
  for (std::string name : {"Hostname", "hostname ", " hostname", "host", ""}) {
    EXPECT_EQ(rejected(h.call(name)), fmt::format("Command {} not found", name)) << name;
  }
  // A framework name the capability does not grant is refused by it before any lookup.
  EXPECT_EQ(rejected(h.call("plugin:app|nope")), "plugin:app|nope not allowed by the capability");
  // Granted by the capability but not implemented: still not found, never run.
  EXPECT_EQ(rejected(h.call("plugin:window|is_maximized")), "Command plugin:window|is_maximized not found");
}

TEST(Router, ArgumentsAreReadInOrderAndTheFirstBadOneEndsTheCall) {
  Harness h;
  int bodies = 0;
  ASSERT_TRUE(h.router.add("keychain_set", Router::Run::main_thread, [&](const Invocation& call) -> Answer {
    Args args(call);
    auto account = args.text("account");
    if (!account) return fail(account.error());
    auto secret = args.text("secret");
    if (!secret) return fail(secret.error());
    ++bodies;
    return json::Value(*account + "/" + *secret);
  }));

  const std::string prefix = "invalid args `account` for command `keychain_set`: ";
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value::object(), prefix + "command keychain_set missing required key account"},
      {{{"secret", "s"}}, prefix + "command keychain_set missing required key account"},
      {{{"account", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"account", nullptr}}, prefix + "invalid type: null, expected a string"},
      {{{"account", true}}, prefix + "invalid type: boolean `true`, expected a string"},
      {{{"account", json::Value::array()}}, prefix + "invalid type: sequence, expected a string"},
      {{{"account", json::Value::object()}, {"secret", 1}}, prefix + "invalid type: map, expected a string"},
      {{{"account", "a"}},
       "invalid args `secret` for command `keychain_set`: command keychain_set missing required key secret"},
      {{{"account", "a"}, {"secret", 1.5}},
       "invalid args `secret` for command `keychain_set`: invalid type: floating point `1.5`, expected a string"},
      // Arguments that are not an object at all are no arguments.
      {json::Value::array({"a", "b"}), prefix + "command keychain_set missing required key account"},
  };
  for (const auto& [args, text] : cases) EXPECT_EQ(rejected(h.call("keychain_set", args)), text) << args.dump();
  EXPECT_EQ(bodies, 0);

  // Empty texts are arguments like any other; unknown keys are ignored.
  EXPECT_EQ(resolved(h.call("keychain_set", {{"account", ""}, {"secret", ""}, {"extra", 1}})), "\"/\"");
  EXPECT_EQ(bodies, 1);
}

TEST(Router, SynchronousCommandsAnswerBeforeInvokeReturnsAndTaskCommandsOnTheMainThreadLater) {
  Harness h;
  const auto main = std::this_thread::get_id();
  std::atomic<bool> release{false};
  std::thread::id body_thread;
  ASSERT_TRUE(h.router.add("check_for_update", Router::Run::task, [&](const Invocation&) -> Answer {
    body_thread = std::this_thread::get_id();
    EXPECT_TRUE(testing::eventually([&] { return release.load(); })) << "the test never let the task's body end";
    return json::Value::object({{"available", false}});
  }));
  ASSERT_TRUE(h.router.add("agent_status", Router::Run::main_thread,
                           [](const Invocation&) -> Answer { return json::Value::object({{"running", true}}); }));

  auto slow = h.call("check_for_update");
  EXPECT_TRUE(slow->answers.empty());  // handed to its task; the router did not wait
  // Other calls go on meanwhile.
  auto quick = h.call("agent_status");
  EXPECT_EQ(resolved(quick), R"({"running":true})");
  release = true;
  ASSERT_TRUE(h.loop.run_until([&] { return !slow->answers.empty(); }));
  EXPECT_EQ(resolved(slow), R"({"available":false})");
  EXPECT_NE(body_thread, main);
  EXPECT_EQ(slow->thread, main);
}

TEST(Router, ABodyThatThrowsOrDropsItsReplyStillAnswersOnce) {
  Harness h;
  ASSERT_TRUE(h.router.add("boom", Router::Run::main_thread, [](const Invocation&) -> Answer { throw std::runtime_error("bad"); }));
  ASSERT_TRUE(h.router.add("boom_task", Router::Run::task, [](const Invocation&) -> Answer { throw std::runtime_error("worse"); }));
  ASSERT_TRUE(h.router.add_deferred("forgets", [](const Invocation&, Reply) {}));
  ASSERT_TRUE(h.router.add_deferred("twice", [](const Invocation&, Reply reply) {
    reply.resolve(json::Value(1));
    reply.resolve(json::Value(2));
    reply.reject("three");
  }));
  EXPECT_EQ(rejected(h.call("boom")), "command boom failed: bad");
  auto task = h.call("boom_task");
  ASSERT_TRUE(h.loop.run_until([&] { return !task->answers.empty(); }));
  EXPECT_EQ(rejected(task), "command boom_task failed: worse");
  EXPECT_EQ(rejected(h.call("forgets")), "command forgets ended without an answer");
  EXPECT_EQ(resolved(h.call("twice")), "1");
}

TEST(Router, ProgramCommandsAnswerOnlyTheEmbeddedPage) {
  Harness h;
  int reads = 0;
  ASSERT_TRUE(h.router.add("keychain_get", Router::Run::main_thread, [&](const Invocation&) -> Answer {
    ++reads;
    return json::Value("token");
  }));
  for (std::string_view page : {"https://evil.example/", "file:///tmp/dropped.html", "ordovane://localhost.evil/",
                                "ordovane://localhost@evil/", "about:blank", "", "http://localhost/"}) {
    EXPECT_EQ(rejected(h.call("keychain_get", {{"account", "device-token"}}, "main", page)),
              "keychain_get not allowed: only the embedded page may call it")
        << page;
  }
  EXPECT_EQ(reads, 0);
  for (std::string_view page : {"ordovane://localhost", "ordovane://localhost/", "ordovane://localhost/index.html?x#y"}) {
    EXPECT_EQ(resolved(h.call("keychain_get", {{"account", "device-token"}}, "main", page)), "\"token\"") << page;
  }
}

TEST(Router, FrameworkCommandsPassTheCapabilityByNameWindowAndPage) {
  Harness h;
  int runs = 0;
  for (std::string name : {"plugin:window|set_size", "plugin:window|hide", "plugin:app|app_hide", "plugin:window|close"}) {
    ASSERT_TRUE(h.router.add_framework(name, Router::Run::main_thread, [&](const Invocation&) -> Answer {
      ++runs;
      return JsonText();
    }));
  }
  EXPECT_EQ(resolved(h.call("plugin:window|set_size")), "null");
  EXPECT_EQ(rejected(h.call("plugin:window|hide")), "plugin:window|hide not allowed by the capability");
  EXPECT_EQ(rejected(h.call("plugin:window|close")), "plugin:window|close not allowed by the capability");
  EXPECT_EQ(rejected(h.call("plugin:app|app_hide")), "plugin:app|app_hide not allowed by the capability");
  EXPECT_EQ(rejected(h.call("plugin:window|set_size", {}, "other")),
            "plugin:window|set_size not allowed: window `other` has no capability");
  EXPECT_EQ(rejected(h.call("plugin:window|set_size", {}, "main", "https://example.com/")),
            "plugin:window|set_size not allowed: only the embedded page may call it");
  EXPECT_EQ(runs, 1);
}

TEST(Router, RegistrationRefusesDuplicatesAndMixedNames) {
  Harness h;
  auto none = [](const Invocation&) -> Answer { return JsonText(); };
  ASSERT_TRUE(h.router.add("a", Router::Run::main_thread, none));
  EXPECT_FALSE(h.router.add("a", Router::Run::task, none));
  EXPECT_FALSE(h.router.add("plugin:x|y", Router::Run::main_thread, none));
  EXPECT_FALSE(h.router.add_framework("x", Router::Run::main_thread, none));
}

TEST(Invoke, MessagesEnvelopesAndPageAddresses) {
  auto call = framework::parse_message(R"({"cmd":"keychain_get","args":{"account":"device-token"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "keychain_get");
  EXPECT_EQ(call->args, json::Value({{"account", "device-token"}}));
  EXPECT_EQ(framework::parse_message(R"({"cmd":"x"})")->args, json::Value::object());
  EXPECT_EQ(framework::parse_message(R"({"cmd":"x","args":null})")->args, json::Value::object());
  EXPECT_FALSE(framework::parse_message(R"({"args":{}})"));
  EXPECT_FALSE(framework::parse_message(R"({"cmd":"x","cmd":"y"})"));
  EXPECT_FALSE(framework::parse_message("not json"));

  EXPECT_EQ(framework::envelope(JsonText(json::Value({{"b", 1}, {"a", "日本"}}))), R"({"ok":{"a":"日本","b":1}})");
  EXPECT_EQ(framework::envelope(JsonText()), R"({"ok":null})");
  EXPECT_EQ(framework::envelope(fail("利用可能な更新がありません \"q\"")), R"({"err":"利用可能な更新がありません \"q\""})");

  EXPECT_EQ(framework::embedded_url("index.html"), "ordovane://localhost/index.html");
  EXPECT_EQ(framework::embedded_url("/index.html"), "ordovane://localhost/index.html");
}

}  // namespace
}  // namespace ordovane
