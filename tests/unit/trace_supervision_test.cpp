// The whole capture path across processes: the supervisor starts the real capture program under a
// scenario, its stream goes through the reader, the intake and the upload service (with its workers
// and retry thread) to the fake service, and stopping it sends the session's last lines and its
// manifest. Also with the service failing (the jobs wait in the cache until the retry sends them)
// and for a one-shot capture.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_helper_script.h"
#include "fakes/fake_secret_store.h"
#include "fakes/fake_service.h"
#include "trace/capture_intake.h"
#include "trace/capture_reader.h"
#include "trace/trace_recorder.h"
#include "trace/trace_transport.h"
#include "trace_fixture.h"
#include "trace/upload_service.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using fakes::RecordedRequest;

// Time passes in the scenario until its click has been recorded, then it waits for SIGINT.
constexpr const char* kScenario = R"({"startMs": 1700000000000, "displays": [{"width": 64, "height": 48}],
  "durationMs": 3000, "timeline": [{"atMs": 1000, "mouseDown": {"button": "left", "clickState": 1}}]})";

class Pipeline {
 public:
  explicit Pipeline(trace_transport::ServiceSlot& slot)
      : slot_(slot), helper_(dir_ / "helper.json"), clock_(*new time::ManualClock(time::utc(2025, 6, 1, 9))) {
    testing::write_file(dir_ / "scenario.json", kScenario);
    ::setenv("VISTREL_SIM", (dir_ / "scenario.json").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    helper_.answer_text("context", R"({"appName":"TextEdit","idleSeconds":1.5,"url":"https://example.com/a?q=1"})");
    agent = testing::image_agent(fake.base_url(), time::system_clock());

    trace_transport::Setup setup;
    setup.secret_store = &store_;
    setup.user_data_dir = dir_ / "data";
    // The retry thread waits on this clock, so the test decides when it runs; it is never destroyed,
    // as the service's threads outlive the test.
    setup.clock = &clock_;
    setup.pacing.clock = &clock_;
    if (auto started = trace_transport::initialize(slot, agent, setup); !started) throw std::runtime_error(started.error());
    service = slot.get();

    trace_recorder::Setup recorder_setup;
    recorder_setup.program_dir = [] { return process::executable_dir(); };
    recorder_setup.permitted = [&slot] { return trace_transport::permitted(slot.get().get()); };
    recorder_setup.check_permissions = [] { return permissions::PermissionStatus{true, true, true}; };
    recorder_setup.read = [this](fd::Fd output, fd::Fd input) {
      auto handlers = trace_transport::service_handlers(slot_);
      auto permitted = handlers.permitted;
      handlers.permitted = [this, permitted] {
        const bool allowed = permitted();
        note("permit");
        return allowed;
      };
      auto accept = handlers.accept;
      handlers.accept = [this, accept](json::Value message, std::string payload) {
        const std::string type = message.value("type", "");
        auto accepted = accept(std::move(message), std::move(payload));
        note(type);
        return accepted;
      };
      trace_transport::read_capture(std::move(output), std::move(input), handlers);
    };
    recorder = trace_recorder::TraceRecorder::create(recorder_setup);

    services.permitted = recorder_setup.permitted;
    services.check_permissions = recorder_setup.check_permissions;
    services.get_context = [] { return helper::get_context(); };
    services.resume = [&slot] { trace_transport::resume(slot.get().get()); };
  }

  ~Pipeline() {
    recorder.reset();
    (void)trace_transport::shutdown(service.get());
    ::unsetenv("VISTREL_SIM");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Waits until the reader has handled `count` messages of the stream (permits answered included).
  void wait_for_messages(size_t count) {
    std::unique_lock held(mutex_);
    ASSERT_TRUE(changed_.wait_for(held, 60s, [&] { return handled_.size() >= count; })) << handled_.size();
  }
  // The messages handed to the intake, by type.
  std::vector<std::string> handled() {
    std::lock_guard held(mutex_);
    std::vector<std::string> out;
    for (const auto& type : handled_) {
      if (type != "permit") out.push_back(type);
    }
    return out;
  }

  // Waits until the fake service holds `count` acknowledged uploads (frames, chunks, manifests).
  std::vector<RecordedRequest> wait_for_uploads(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto sent = uploads();
      if (sent.size() >= count || std::chrono::steady_clock::now() > deadline) return sent;
      fake.wait_for_requests(fake.requests().size() + 1, 200ms);
    }
  }
  std::vector<RecordedRequest> uploads() {
    std::vector<RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path() == "/v1/trace/frame" || r.path() == "/v1/trace/chunk" || r.path() == "/v1/trace/manifest") {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  // Lets the retry thread run one round: it waits on the clock, which is moved past its longest pause.
  void retry_round() {
    clock_.wait_for_waiters(1);
    clock_.advance(61s);
  }

  testing::TempDir dir_;
  fakes::FakeService fake;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<trace_transport::Service> service;
  std::shared_ptr<trace_recorder::TraceRecorder> recorder;
  trace_recorder::SupervisorServices services;

 private:
  void note(const std::string& type) {
    {
      std::lock_guard held(mutex_);
      handled_.push_back(type);
    }
    changed_.notify_all();
  }

  trace_transport::ServiceSlot& slot_;
  fakes::FakeHelperScript helper_;
  testing::FakeSecretStore store_;
  time::ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> handled_;
};

// What the uploads of one session amount to.
struct Uploaded {
  std::vector<json::Value> frames;  // metadata
  std::vector<std::string> chunks;  // "name/index"
  std::vector<json::Value> manifests;
};

Uploaded sort(const std::vector<RecordedRequest>& uploads) {
  Uploaded u;
  for (const auto& r : uploads) {
    if (r.path() == "/v1/trace/frame") {
      u.frames.push_back(fakes::frame_metadata(r).value());
      EXPECT_TRUE(r.body.starts_with("\xff\xd8")) << "a JPEG";
    } else if (r.path() == "/v1/trace/chunk") {
      const std::string q = r.query();
      u.chunks.push_back(q.substr(q.find("name=") + 5, q.find('&', q.find("name=")) - q.find("name=") - 5) + "/" +
                         q.substr(q.find("index=") + 6));
    } else {
      u.manifests.push_back(json::parse(r.body).value());
    }
  }
  return u;
}

void expect_one_session(const Uploaded& u) {
  ASSERT_EQ(u.frames.size(), 2u);
  ASSERT_EQ(u.manifests.size(), 1u);
  const json::Value& manifest = u.manifests[0];
  const std::string session = manifest["sessionId"];
  EXPECT_TRUE(session.starts_with("ep-")) << session;
  std::set<std::string> frame_ids;
  for (const auto& f : u.frames) {
    EXPECT_EQ(f["sessionId"], session);
    // The front window when it arrived, with the host only: the policy keeps no full addresses.
    EXPECT_EQ(f["app"], "TextEdit");
    EXPECT_EQ(f["url"], "example.com");
    frame_ids.insert(f["frameId"]);
  }
  std::set<std::string> listed;
  for (const auto& f : manifest["frames"]) listed.insert(f["frameId"]);
  EXPECT_EQ(listed, frame_ids);
  std::multiset<std::string> chunks(u.chunks.begin(), u.chunks.end());
  EXPECT_EQ(chunks, (std::multiset<std::string>{"events/0", "focus/0"}));
  EXPECT_EQ(manifest["chunks"].size(), 2u);
  EXPECT_EQ(manifest["chunks"][0]["name"], "events");
  EXPECT_EQ(manifest["losses"], json::Value::array());
}

TEST(Supervision, TheSupervisorRunsTheProgramAndItsSessionReachesTheService) {
  static trace_transport::ServiceSlot slot;
  Pipeline p(slot);
  trace_recorder::SupervisorState state;
  trace_recorder::supervise_tick(*p.agent, *p.recorder, p.services, state);
  ASSERT_TRUE(p.recorder->is_recording());
  // The click (its permit, two pictures with theirs, two records) and the first focus permit: the
  // scenario's focus span is open.
  p.wait_for_messages(8);
  EXPECT_EQ(p.wait_for_uploads(2).size(), 2u) << "the frames go out while the program runs";

  // The gate closes (the service is paused): the next tick stops the program and lifts the pause.
  p.service->paused.store(true);
  trace_recorder::supervise_tick(*p.agent, *p.recorder, p.services, state);
  EXPECT_FALSE(p.recorder->is_recording());
  EXPECT_FALSE(p.service->paused.load());
  EXPECT_EQ(p.handled(), (std::vector<std::string>{"frame", "events", "frame", "events", "focus", "finish"}));
  expect_one_session(sort(p.wait_for_uploads(5)));

  // The tick after that starts a new program, with a new session.
  trace_recorder::supervise_tick(*p.agent, *p.recorder, p.services, state);
  EXPECT_TRUE(p.recorder->is_recording());
  EXPECT_EQ(p.recorder->stop(), true);
}

TEST(Supervision, JobsWaitInTheCacheWhileTheServiceFailsAndTheRetrySendsThem) {
  static trace_transport::ServiceSlot slot;
  Pipeline p(slot);
  p.fake.set_replies("POST", "/v1/trace/session", {fakes::Reply::with(503)});
  ASSERT_TRUE(p.recorder->start());
  p.wait_for_messages(8);
  ASSERT_EQ(p.recorder->stop(), true);
  // Every job has been tried once and then stored.
  ASSERT_TRUE(testing::eventually([&] { return p.service->queued.load() == 0; }, 60s))
      << p.service->queued.load() << " jobs still wait in memory";
  EXPECT_TRUE(p.uploads().empty());
  auto status = trace_transport::transfer_status(p.service.get());
  EXPECT_EQ(status.queued_images, 2u);
  EXPECT_GT(status.cached_bytes, 0u);
  EXPECT_EQ(status.last_error, "画像送信 HTTP 503");

  // The service is back: one cached job per round of the retry thread.
  p.fake.set_replies("POST", "/v1/trace/session", {});
  for (int round = 0; round < 20 && p.uploads().size() < 5; ++round) {
    p.retry_round();
    p.wait_for_uploads(p.uploads().size() + 1);
  }
  expect_one_session(sort(p.uploads()));
  p.retry_round();  // the last acknowledgement has been recorded once the thread waits again
  status = trace_transport::transfer_status(p.service.get());
  EXPECT_EQ(status.queued_images, 0u);
  EXPECT_EQ(status.last_error, std::nullopt);
}

TEST(Supervision, ACaptureOfOneNavigationReachesTheService) {
  static trace_transport::ServiceSlot slot;
  Pipeline p(slot);
  ASSERT_TRUE(p.recorder->capture_once());
  const std::vector<std::string> handled = p.handled();
  ASSERT_FALSE(handled.empty());
  EXPECT_EQ(handled.back(), "finish");
  // Every upload is counted before looking: the manifest, submitted last, may overtake a frame on
  // the other worker.
  const auto count = [&](const char* type) { return static_cast<size_t>(std::count(handled.begin(), handled.end(), type)); };
  const size_t frames = count("frame");
  const size_t lines_lists = count("focus") > 0 ? 2 : 1;
  const Uploaded u = sort(p.wait_for_uploads(frames + lines_lists + 1));
  EXPECT_EQ(u.frames.size(), frames);
  ASSERT_EQ(u.manifests.size(), 1u);
  EXPECT_EQ(u.manifests[0]["frames"].size(), u.frames.size());
  EXPECT_FALSE(u.frames.empty());
  EXPECT_NE(std::find(u.chunks.begin(), u.chunks.end(), "events/0"), u.chunks.end());
  EXPECT_FALSE(p.recorder->is_recording());
}

}  // namespace
}  // namespace ordovane
