// The capture intake and the capture gate in-process, over a service whose submitted jobs the test
// takes out of the channel, a real image cache and the fake helper's front window.
#include "trace/capture_intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/text.h"
#include "trace/trace.h"
#include "trace_fixture.h"

namespace ordovane {
namespace {

using trace_transport::accept;
using trace_transport::Job;
using trace_transport::permitted;

constexpr const char* kSession = "ep-6F9619FF-8B86-D011-B42D-00C04FC964FF";

json::Value message(std::string type, std::string session = kSession) {
  return {{"type", std::move(type)}, {"sessionId", std::move(session)}};
}

json::Value event_message(const std::string& type, json::Value event, std::string session = kSession) {
  json::Value m = message(type, std::move(session));
  m["event"] = std::move(event);
  return m;
}

json::Value click(int64_t seq) {
  return {{"kind", "click"}, {"seq", seq}, {"app", "TextEdit"}, {"timestampMs", 1700000000000 + seq}};
}

json::Value frame_message(int64_t seq) {
  json::Value m = message("frame");
  m["seq"] = seq;
  m["kind"] = "before";
  m["width"] = 64;
  m["height"] = 48;
  m["cursor"] = {0.5, 0.25};
  m["targetBounds"] = nullptr;
  return m;
}

class Intake : public ::testing::Test {
 protected:
  void SetUp() override { renew(); }

  // A fresh service, agent, cache and front window (the old ones go first: one helper script at a time).
  void renew() {
    fixture_.reset();
    fixture_ = std::make_unique<testing::TraceFixture>();
  }
  testing::TraceFixture& f() { return *fixture_; }

  Result<void> take(json::Value m, std::string payload = {}) {
    return accept(f().service.get(), std::move(m), std::move(payload));
  }
  size_t open_sessions() { return f().service->sessions.lock()->size(); }

 private:
  std::unique_ptr<testing::TraceFixture> fixture_;
};

TEST_F(Intake, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    json::Value message;
    const char* error;  // nullptr: accepted
  };
  auto with = [](json::Value m, const char* key, json::Value v) {
    m[key] = std::move(v);
    return m;
  };
  json::Value no_session = message("events");
  no_session.erase("sessionId");
  json::Value no_type = message("events");
  no_type.erase("type");
  auto no_context = [&] { f().agent->disconnect(); };
  const std::vector<Case> cases = {
      {"not an object", [] {}, json::Value::array({1}), "session missing"},
      {"no session id", [] {}, no_session, "session missing"},
      {"session id not a text", [] {}, with(message("events"), "sessionId", 7), "session missing"},
      {"101 characters", [] {}, message("loss", std::string(101, 'a')), "invalid session"},
      {"a dot", [] {}, message("loss", "ep-1.2"), "invalid session"},
      {"a letter outside ASCII", [] {}, message("loss", "ep-é"), "invalid session"},
      {"invalid session before a missing type", [] {}, with(no_type, "sessionId", "a b"), "invalid session"},
      {"no type", [] {}, no_type, "type missing"},
      {"type not a text", [] {}, with(message("x"), "type", nullptr), "type missing"},
      {"100 characters", [] {}, message("loss", std::string(100, 'Z')), nullptr},
      {"the empty id", [] {}, message("loss", ""), nullptr},
      {"underscore and hyphen", [] {}, message("loss", "a_b-C9"), nullptr},
      {"no trace context", no_context, message("loss"), "collection disabled"},
      {"finish needs no trace context", no_context, message("finish"), nullptr},
      {"unknown type", [] {}, message("scroll"), "unknown capture message"},
  };
  for (const auto& c : cases) {
    renew();
    c.arrange();
    auto taken = take(c.message);
    if (c.error == nullptr) {
      EXPECT_TRUE(taken) << c.name << ": " << taken.error();
    } else {
      ASSERT_FALSE(taken) << c.name;
      EXPECT_EQ(taken.error(), c.error) << c.name;
    }
  }

  auto missing = accept(nullptr, message("loss"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "image transport unavailable");
}

TEST_F(Intake, AnUnknownTypeStillOpensItsSessionAndAnotherOwnerIsRefused) {
  ASSERT_FALSE(take(message("scroll")));
  EXPECT_EQ(open_sessions(), 1u);

  // The device is reconnected as another organisation: the open session is not theirs.
  testing::reconnect(*f().agent, "org-9");
  auto taken = take(event_message("events", click(1)));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "session owner changed");
  auto session = f().service->sessions.lock()->at(kSession);
  EXPECT_EQ(session.owner, testing::kOwner);
  EXPECT_TRUE(session.events.empty());

  // Its finish still closes it, with the owner it was opened for.
  ASSERT_TRUE(take(message("finish")));
  auto jobs = f().take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].owner, testing::kOwner);
  EXPECT_EQ(open_sessions(), 0u);
}

TEST_F(Intake, LinesAreCutInChunksOf32AndFinishSendsTheRestThenTheManifest) {
  const int64_t opened_at = time::unix_millis(f().clock.now_utc());
  for (int64_t i = 0; i < 70; ++i) {
    ASSERT_TRUE(take(event_message("events", click(i))));
    if (i < 3) {
      ASSERT_TRUE(take(event_message("focus", {{"app", "TextEdit"}, {"durationMs", i}})));
    }
    auto jobs = f().take_jobs();
    if (i == 31 || i == 63) {
      ASSERT_EQ(jobs.size(), 1u) << i;
      EXPECT_EQ(jobs[0].metadata["index"], i == 31 ? 0 : 1);
    } else {
      EXPECT_TRUE(jobs.empty()) << i;
    }
  }
  ASSERT_TRUE(take(message("loss")));
  f().clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(take(message("finish")));
  auto jobs = f().take_jobs();
  ASSERT_EQ(jobs.size(), 3u);

  struct Want {
    const char* name;
    uint64_t index;
    size_t lines;
  };
  const Want chunks[] = {{"events", 2, 6}, {"focus", 0, 3}};
  for (size_t i = 0; i < 2; ++i) {
    const Job& chunk = jobs[i];
    EXPECT_EQ(chunk.operation, "chunk");
    EXPECT_EQ(chunk.metadata, json::Value({{"name", chunks[i].name}, {"index", chunks[i].index},
                                           {"sha256", trace_transport::hash(chunk.payload)}}));
    EXPECT_EQ(static_cast<size_t>(std::count(chunk.payload.begin(), chunk.payload.end(), '\n')), chunks[i].lines);
    EXPECT_TRUE(chunk.payload.ends_with("\n"));
    EXPECT_EQ(chunk.owner, testing::kOwner);
    EXPECT_EQ(chunk.session, kSession);
    EXPECT_EQ(chunk.started, opened_at);
  }
  // Lines keep their order and the shaped form (keys sorted, compact).
  EXPECT_TRUE(jobs[0].payload.starts_with(R"({"app":"TextEdit","kind":"click","seq":64,)")) << jobs[0].payload;

  const Job& manifest = jobs[2];
  EXPECT_EQ(manifest.operation, "manifest");
  EXPECT_EQ(manifest.payload, "");
  EXPECT_EQ(manifest.metadata["protocolVersion"], 2);
  EXPECT_EQ(manifest.metadata["sessionId"], kSession);
  EXPECT_EQ(manifest.metadata["endedAtMs"], opened_at + 5000);
  EXPECT_EQ(manifest.metadata["frames"], json::Value::array());
  EXPECT_EQ(manifest.metadata["losses"], json::parse(R"([{"count":1,"reason":"capture_failed"}])").value());
  std::vector<std::pair<std::string, uint64_t>> listed;
  for (const auto& c : manifest.metadata["chunks"]) listed.emplace_back(c["name"], c["index"]);
  const std::vector<std::pair<std::string, uint64_t>> order = {{"events", 0}, {"events", 1}, {"events", 2}, {"focus", 0}};
  EXPECT_EQ(listed, order);
  EXPECT_EQ(manifest.metadata["chunks"][2]["sha256"], jobs[0].metadata["sha256"]);
  EXPECT_NE(manifest.id, jobs[0].id);

  // The session is gone: another finish sends nothing.
  ASSERT_TRUE(take(message("finish")));
  EXPECT_TRUE(f().take_jobs().empty());
}

TEST_F(Intake, TheSessionStartsAtAnIntegerStartedAtMsOnly) {
  const int64_t now = time::unix_millis(f().clock.now_utc());
  struct Case {
    const char* name;
    json::Value started;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"an integer", 1700000000123, 1700000000123},
      {"a negative integer", -5, -5},
      {"the largest signed value", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"beyond signed 64 bits", uint64_t{9223372036854775808ull}, now},
      {"a fraction", 1700000000123.5, now},
      {"a text", "1700000000123", now},
      {"null", nullptr, now},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "s" + std::to_string(n++);
    json::Value m = message("loss", session);
    m["startedAtMs"] = c.started;
    ASSERT_TRUE(take(m)) << c.name;
    // Only the first message of a session sets its start.
    json::Value later = message("loss", session);
    later["startedAtMs"] = 42;
    ASSERT_TRUE(take(later)) << c.name;
    EXPECT_EQ(f().service->sessions.lock()->at(session).started, c.want) << c.name;
  }
}

TEST_F(Intake, LossesOfOneReasonAreCountedInOneEntry) {
  ASSERT_TRUE(take(message("loss")));
  ASSERT_TRUE(take(message("loss")));
  EXPECT_EQ(f().service->sessions.lock()->at(kSession).losses,
            std::vector<json::Value>{json::parse(R"({"reason":"capture_failed","count":2})").value()});

  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"new reason appended", R"([{"reason":"other","count":4}])",
       R"([{"reason":"other","count":4},{"reason":"capture_failed","count":1}])"},
      {"count not unsigned", R"([{"reason":"capture_failed","count":-3}])", R"([{"reason":"capture_failed","count":1}])"},
      {"count a text", R"([{"reason":"capture_failed","count":"9"}])", R"([{"reason":"capture_failed","count":1}])"},
      {"saturates", R"([{"reason":"capture_failed","count":18446744073709551615}])",
       R"([{"reason":"capture_failed","count":18446744073709551615}])"},
  };
  for (const auto& c : cases) {
    auto list = json::parse(c.before).value().get<std::vector<json::Value>>();
    trace_transport::record_loss(list, trace_transport::kCaptureFailed);
    EXPECT_EQ(json::Value(list), json::parse(c.after).value()) << c.name;
  }
}

TEST_F(Intake, FramesCarryTheFrontWindowAndTheAddressThePolicyAllows) {
  const std::string jpeg("\xff\xd8\xff\xe0 picture \x00 bytes", 20);
  struct Case {
    const char* name;
    bool full_url;
    std::optional<std::string> url;
    json::Value want_url;
  };
  const std::vector<Case> cases = {
      {"full address", true, "https://user:pw@Example.com/a/b?token=1#x", "https://Example.com/a/b"},
      {"domain only", false, "https://user:pw@www.Example.com/a/b?token=1", "example.com"},
      {"no address", true, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    testing::change_agent(*f().agent, [&](auto& in) { in.policy.store_full_url = c.full_url; });
    f().front("Safari", c.url, "Report");
    ASSERT_TRUE(take(frame_message(3), jpeg)) << c.name;
    auto jobs = f().take_jobs();
    ASSERT_EQ(jobs.size(), 1u) << c.name;
    const Job& job = jobs[0];
    EXPECT_EQ(job.operation, "frame");
    EXPECT_EQ(job.payload, jpeg);
    EXPECT_EQ(job.metadata["url"], c.want_url) << c.name;
    const std::string frame_id = job.metadata["frameId"];
    EXPECT_EQ(job.id, frame_id);
    EXPECT_EQ(frame_id.size(), 36u);
    EXPECT_EQ(frame_id, text::to_lower(frame_id));
    json::Value want = frame_message(3);
    want["protocolVersion"] = 2;
    want["frameId"] = frame_id;
    want["sha256"] = trace_transport::hash(jpeg);
    want["contentType"] = "image/jpeg";
    want["app"] = "Safari";
    want["url"] = c.want_url;
    want["capturedAtMs"] = time::unix_millis(f().clock.now_utc());
    want["type"] = nullptr;
    EXPECT_EQ(job.metadata, want) << c.name;
  }
  const auto frames = f().service->sessions.lock()->at(kSession).frames;
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["sha256"], trace_transport::hash(jpeg));

  // With domains only, the action lines of the same session keep no address at all.
  testing::change_agent(*f().agent, [](auto& in) { in.policy.store_full_url = false; });
  json::Value line = click(9);
  line["url"] = "https://www.example.com/docs";
  ASSERT_TRUE(take(event_message("events", line)));
  EXPECT_FALSE(f().service->sessions.lock()->at(kSession).events.at(0).contains("url"));
}

TEST_F(Intake, AFrameWithoutAFrontWindowIsAnErrorAndNoLoss) {
  f().helper_fails("no front application");
  auto taken = take(frame_message(1), "jpeg");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "no front application");
  EXPECT_TRUE(f().take_jobs().empty());
  auto session = f().service->sessions.lock()->at(kSession);
  EXPECT_TRUE(session.frames.empty());
  EXPECT_TRUE(session.losses.empty());
}

TEST_F(Intake, LinesAreReducedBeforeShaping) {
  struct Case {
    const char* name;
    bool full_url;
    bool titles;
    json::Value event;
    std::function<void(const json::Value&)> check;  // the kept line; not called when none is kept
  };
  json::Value sign_in_path = {{"app", "Safari"}, {"kind", "click"}, {"screenshotFull", "frames/1-full.jpg"},
                              {"url", "https://example.com/login"}};
  json::Value with_texts = {{"app", "TextEdit"}, {"kind", "type"}, {"text", "secret"}, {"screenText", "s"},
                            {"targetOcrText", "t"}, {"windowTitle", "Draft"},
                            {"target", {{"role", "AXTextArea"}, {"windowTitle", "Draft"}}}};
  const std::vector<Case> cases = {
      // With hosts only, the sign-in path is gone before shaping looks for a credential screen.
      {"sign-in path, hosts only", false, true, sign_in_path,
       [](const json::Value& l) {
         EXPECT_TRUE(l.contains("screenshotFull"));
         EXPECT_FALSE(l.contains("url"));
       }},
      {"sign-in path, full addresses", true, true, sign_in_path,
       [](const json::Value& l) {
         EXPECT_FALSE(l.contains("screenshotFull"));
         EXPECT_EQ(l["url"], "https://example.com/login");
       }},
      {"texts read from the screen, titles kept", true, true, with_texts,
       [](const json::Value& l) {
         EXPECT_FALSE(l.contains("text"));
         EXPECT_FALSE(l.contains("screenText"));
         EXPECT_FALSE(l.contains("targetOcrText"));
         EXPECT_EQ(l["windowTitle"], "Draft");
         EXPECT_EQ(l["target"]["windowTitle"], "Draft");
       }},
      {"titles not collected", true, false, with_texts,
       [](const json::Value& l) {
         EXPECT_FALSE(l.contains("windowTitle"));
         EXPECT_FALSE(l["target"].contains("windowTitle"));
       }},
      {"a secret-bearing application", true, true, {{"app", "1Password"}, {"kind", "click"}}, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::change_agent(*f().agent, [&](auto& in) {
      in.policy.store_full_url = c.full_url;
      in.policy.collect_window_title = c.titles;
    });
    const std::string session = "case-" + std::to_string(n++);
    ASSERT_TRUE(take(event_message("events", c.event, session))) << c.name;
    auto events = f().service->sessions.lock()->at(session).events;
    if (c.check) {
      ASSERT_EQ(events.size(), 1u) << c.name;
      c.check(events[0]);
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
  }
  // A missing "event" is a line of its own (null), kept as shaping keeps it.
  ASSERT_TRUE(take(message("focus", "no-event")));
  EXPECT_EQ(f().service->sessions.lock()->at("no-event").focus, std::vector<json::Value>{nullptr});
}

// ---- The gate -------------------------------------------------------------------------------------

class Gate : public Intake {
 protected:
  bool open() { return permitted(f().service.get()); }

  // Fills the cache folder up to `bytes` with one sparse file.
  void cache_holds(uint64_t bytes) {
    const auto path = f().cache->dir() / "filler.enc";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    ::close(fd);
    ASSERT_EQ(f().cache->bytes(), bytes);
  }
};

TEST_F(Gate, HeadroomOfNineMebibytes) {
  EXPECT_TRUE(open());
  cache_holds(f().cache->limit() - 9'437'184);
  EXPECT_TRUE(open());
  cache_holds(f().cache->limit() - 9'437'183);
  EXPECT_FALSE(open());
}

TEST_F(Gate, TheUserMustBeActive) {
  struct Case {
    double idle;
    bool open;
  };
  for (const Case c : {Case{0, true}, Case{59.9, true}, Case{59.999, true}, Case{60.0, false}, Case{600, false}}) {
    f().front("TextEdit", std::nullopt, std::nullopt, c.idle);
    EXPECT_EQ(open(), c.open) << c.idle;
  }
}

TEST_F(Gate, EveryConditionRefuses) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"paused", [&] { f().service->paused.store(true); }},
      {"shut down", [&] { f().service->shutdown.store(true); }},
      {"corrupt cache file",
       [&] {
         testing::write_file(f().cache->dir() / "0f8fad5b-d9cb-469f-a165-70867728950e.enc", "not a cache file");
         ASSERT_TRUE(f().cache->recover());
         ASSERT_EQ(f().cache->corrupt(), 1u);
       }},
      {"no cache", [&] { f().service->cache.replace(nullptr); }},
      {"not connected", [&] { f().agent->disconnect(); }},
      {"local perception",
       [&] { testing::change_agent(*f().agent, [](auto& in) { in.policy.perception_mode = "local"; }); }},
      {"an owner key the cache cannot keep",
       [&] {
         testing::reconnect(*f().agent, std::string(500, 'o'));
       }},
      {"a refused token", [&] { f().service->rejected_token.replace(trace_transport::hash(testing::kDeviceToken)); }},
      {"no front window", [&] { f().helper_fails("no window"); }},
      {"excluded system application", [&] { f().front("loginwindow"); }},
      {"secret-bearing application", [&] { f().front("Bitwarden"); }},
      {"sign-in address", [&] { f().front("Safari", "https://example.com/signin"); }},
      {"sign-in title", [&] { f().front("Safari", std::nullopt, "パスワードの入力"); }},
      {"excluded domain",
       [&] {
         testing::change_agent(*f().agent, [](auto& in) { in.policy.excluded_domains = {"example.com"}; });
         f().front("Safari", "https://docs.example.com/a");
       }},
      {"excluded application",
       [&] { testing::change_agent(*f().agent, [](auto& in) { in.policy.excluded_apps = {"textedit"}; }); }},
      {"outside the active hours",
       [&] {
         testing::change_agent(*f().agent, [](auto& in) {
           in.policy.active_hours = {.start = "01:00", .end = "01:01", .timezone = "UTC"};
         });
       }},
  };
  for (const auto& c : cases) {
    renew();
    ASSERT_TRUE(open()) << c.name;
    c.arrange();
    EXPECT_FALSE(open()) << c.name;
  }
  renew();
  // A refused token stops only itself: another device token opens the gate again.
  f().service->rejected_token.replace(trace_transport::hash("an older token"));
  EXPECT_TRUE(open());
  EXPECT_FALSE(permitted(nullptr));
}

TEST_F(Gate, ResumeClearsThePause) {
  f().service->paused.store(true);
  trace_transport::resume(f().service.get());
  EXPECT_FALSE(f().service->paused.load());
  trace_transport::resume(nullptr);
}

}  // namespace
}  // namespace ordovane
