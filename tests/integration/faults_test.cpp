// Faults of the work-data and trace upload paths, end to end:
//   - KillAndRestart: the real agent, queue database, upload service and image cache, run by
//     ordovane-fault-driver, are killed at chosen points of a tick, a flush, an upload and a cache
//     write, then started again on the same folder. Nothing queued or cached is lost; what the
//     first run had recorded as delivered is never sent again, and only the request in flight at
//     the kill (which the service may have taken) goes again, under the same event ids; no daily
//     total is counted twice; the cache recovers, and uploads and capture go on.
//   - ServiceFaults: the service answers 401, 403 or 500, stalls, or redirects (to itself or to
//     another host) during each kind of request, and the agent and the upload service keep what
//     they could not deliver, block a token only when it was refused, and never send anything to
//     another host.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/queue.h"
#include "agent/sync.h"
#include "common/process.h"
#include "common/time.h"
#include "fakes/fake_helper_script.h"
#include "fakes/fake_service.h"
#include "trace/trace_cache.h"
#include "trace/trace_transport.h"
#include "unit/agent_access.h"
#include "unit/test_support.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Mode;
using fakes::RecordedRequest;
using fakes::Reply;

constexpr int64_t kRunOneStartMs = 1'772'431'200'000;                 // 2026-03-02T06:00:00Z
constexpr int64_t kRunTwoStartMs = kRunOneStartMs + 30 * 60 * 1000;  // half an hour later
constexpr int64_t kSegmentSeconds = 5;  // one tick apart: every sample opens a new window

Reply held(Reply reply = Reply::with(200)) {
  reply.mode = Mode::hold;
  return reply;
}

Reply builtin() {
  Reply reply;
  reply.mode = Mode::builtin;
  return reply;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ids of every work event in the events requests of `requests`, one list per request, checking that
// an id sent twice carried the same event both times.
std::vector<std::vector<std::string>> event_batches(const std::vector<RecordedRequest>& requests) {
  std::vector<std::vector<std::string>> batches;
  std::map<std::string, std::string> seen;
  for (const auto& request : requests) {
    if (request.method != "POST" || request.path() != "/v1/events") continue;
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
      ADD_FAILURE() << "events body is no JSON: " << request.body;
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& event : body["events"]) {
      const std::string id = event["id"];
      auto [at, fresh] = seen.emplace(id, event.dump());
      if (!fresh) {
        EXPECT_EQ(at->second, event.dump()) << "event " << id << " changed between sends";
      }
      ids.push_back(id);
    }
    batches.push_back(std::move(ids));
  }
  return batches;
}

std::vector<std::string> frame_ids(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> ids;
  for (const auto& request : requests) {
    if (request.method != "PUT" || request.path() != "/v1/trace/frame") continue;
    auto metadata = fakes::frame_metadata(request);
    ids.push_back(metadata ? metadata->value("frameId", "") : "");
  }
  return ids;
}

// ---- KillAndRestart ------------------------------------------------------------------------------

// One run of ordovane-fault-driver on `dir`; killed (SIGKILL) and reaped when dropped.
class Driver {
 public:
  Driver(const fs::path& dir, const std::string& service, int64_t start_ms, std::vector<std::string> extra = {})
      : dir_(dir) {
    auto bin = process::executable_dir();
    if (!bin) throw std::runtime_error(bin.error());
    std::vector<std::string> args = {"--dir", dir.string(), "--service", service, "--start-ms",
                                     std::to_string(start_ms)};
    args.insert(args.end(), extra.begin(), extra.end());
    process::ChildOptions options;
    options.error_pipe = false;  // the driver writes its standard error into driver.log
    options.env = {{"HOME", dir.string()}};
    auto child = process::Child::start((*bin / "ordovane-fault-driver").string(), args, options);
    if (!child) throw std::runtime_error(child.error().text);
    child_.emplace(std::move(*child));
  }

  // Sends one command and gives its answer line.
  std::string send(std::string_view command) {
    post(command);
    return line();
  }
  // Sends one command without waiting for its answer.
  void post(std::string_view command) {
    const std::string text = std::string(command) + "\n";
    if (::write(child_->in().get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "the driver does not read its commands any more";
    }
  }
  // The next answer line; empty when the driver ended or 30 s passed without one.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{child_->out().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(child_->out().get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  nlohmann::json state() { return nlohmann::json::parse(send("state"), nullptr, false); }

  void kill() { child_->kill(); }
  // Waits for the driver's end; its wait status.
  int wait_status() {
    if (!child_->wait_for(30s)) return -1;
    return child_->status().value_or(-1);
  }
  std::string log() const { return read_text(dir_ / "driver.log"); }

 private:
  fs::path dir_;
  std::optional<process::Child> child_;
  std::string buffer_;
};

// What a case's first run leaves for the second.
struct Left {
  size_t events_queued = 0;           // work events the first run queued and did not record as delivered
  bool events_in_flight = false;      // the first run's last events request never reached its end
  std::vector<std::string> frames{};  // cached frames the second run must deliver
};

// A service, the fake helper and a folder, for one case.
struct World {
  World() { front(); }

  // Every sample sees a new window title (the helper's process id), so every tick closes the
  // segment the previous one opened: one work event of 5 s per tick after the first.
  void front(std::optional<int> block_ms = std::nullopt) {
    nlohmann::json entry = {{"stdout", R"({"appName":"Editor","windowTitle":"w-${pid}","idleSeconds":1})"}};
    if (block_ms) {
      entry["sleepMs"] = *block_ms;
      entry["record"] = (dir / "helper-runs.jsonl").string();
    }
    helper.answer("context", entry);
  }

  testing::TempDir dir;
  FakeService service;
  fakes::FakeHelperScript helper{dir / "helper.json"};
};

struct KillCase {
  const char* name;
  std::vector<std::string> driver_args;
  // Drives the first run to its kill point and kills it there.
  std::function<Left(World&, Driver&)> run;
};

void ticks(Driver& driver, int count) {
  for (int i = 0; i < count; ++i) ASSERT_EQ(driver.send("tick"), "ok") << driver.log();
}

TEST(KillAndRestart, NothingIsLostOrCountedTwiceAndCaptureGoesOn) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<KillCase> cases = {
      {"mid-tick, while the helper answers", {},
       [](World& w, Driver& d) {
         ticks(d, 3);  // two segments closed and queued
         w.front(60'000);
         d.post("tick");
         const fs::path runs = w.dir / "helper-runs.jsonl";
         EXPECT_TRUE(testing::eventually([&] { return read_text(runs).find('\n') != std::string::npos; }, 20s))
             << "the tick never ran the helper";
         d.kill();
         auto run = nlohmann::json::parse(read_text(runs).substr(0, read_text(runs).find('\n')), nullptr, false);
         if (run.is_object()) ::kill(run["pid"].get<pid_t>(), SIGKILL);  // the orphaned helper
         w.front();
         return Left{.events_queued = 2};
       }},
      {"mid-heartbeat, the heartbeat unanswered", {},
       [](World& w, Driver& d) {
         w.service.set_replies("POST", "/v1/agent/heartbeat", {held()});
         ticks(d, 5);
         d.post("tick");
         EXPECT_TRUE(w.service.wait_for_held(1, 20s));
         d.kill();
         w.service.set_replies("POST", "/v1/agent/heartbeat", {});
         w.service.release();
         return Left{.events_queued = 5};
       }},
      {"mid-flush, the events request unanswered", {},
       [](World& w, Driver& d) {
         w.service.set_replies("POST", "/v1/events", {held()});
         ticks(d, 5);
         d.post("tick");
         EXPECT_TRUE(w.service.wait_for_held(1, 20s));
         d.kill();
         w.service.set_replies("POST", "/v1/events", {});
         w.service.release();
         return Left{.events_queued = 5, .events_in_flight = true};
       }},
      {"after the service took the events, before the rows were deleted", {"--pause", "after-events-sent"},
       [](World&, Driver& d) {
         ticks(d, 5);
         EXPECT_EQ(d.send("tick"), "paused after-events-sent");
         d.kill();
         return Left{.events_queued = 5, .events_in_flight = true};
       }},
      {"mid-upload of a cached frame", {},
       [](World& w, Driver& d) {
         // Both live uploads fail, so both frames are cached; the retry's upload is held.
         w.service.set_replies("PUT", "/v1/trace/frame", {Reply::with(500), Reply::with(500), held()});
         ticks(d, 1);
         EXPECT_EQ(d.send("frame frame-1 800"), "ok");
         EXPECT_EQ(d.send("frame frame-2 900"), "ok");
         EXPECT_TRUE(w.service.wait_for_held(1, 20s));
         // The driver's upload threads run on the real clock, so their steps can only be watched for.
         EXPECT_TRUE(testing::eventually([&] { return d.state().value("cachedJobs", -1) == 2; }, 20s))
             << "the two failed frames were not cached";
         d.kill();
         w.service.set_replies("PUT", "/v1/trace/frame", {});
         w.service.release();
         return Left{.frames = {"frame-1", "frame-2"}};
       }},
      {"mid cache write, the file size limit ends the write part-way", {"--file-size-limit", "1048576"},
       [](World& w, Driver& d) {
         w.service.set_replies("PUT", "/v1/trace/frame", {Reply::with(500)});
         ticks(d, 1);
         EXPECT_EQ(d.send("frame frame-1 800"), "ok");
         EXPECT_TRUE(testing::eventually([&] { return d.state().value("cachedJobs", -1) == 1; }, 20s))
             << "the failed frame was not cached";
         EXPECT_EQ(d.send("frame frame-big 2097152"), "ok");  // twice the limit
         const int status = d.wait_status();
         EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status << "\n" << d.log();
         bool partial = false;
         for (const auto& entry : fs::directory_iterator(trace_cache::folder_in(w.dir / "data"))) {
           partial = partial || entry.path().extension() == ".tmp";
         }
         EXPECT_TRUE(partial) << "the write was not ended part-way";
         w.service.set_replies("PUT", "/v1/trace/frame", {});
         return Left{.frames = {"frame-1"}};
       }},
  };

  const std::string today = time::local_date(time::TimePoint(std::chrono::milliseconds(kRunOneStartMs)));
  ASSERT_EQ(today, time::local_date(time::TimePoint(std::chrono::milliseconds(kRunTwoStartMs + 60'000))));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    Left left;
    {
      Driver first(w.dir.path(), w.service.base_url(), kRunOneStartMs, c.driver_args);
      left = c.run(w, first);
      if (::testing::Test::HasFatalFailure()) return;
    }
    const size_t first_run_requests = w.service.requests().size();

    {
      Driver second(w.dir.path(), w.service.base_url(), kRunTwoStartMs);
      ticks(second, 6);  // the sixth flushes what both runs queued
      EXPECT_EQ(second.send("wait-drained 20000"), "ok") << second.log();
      // A new capture is taken and delivered.
      EXPECT_EQ(second.send("frame after-restart 600"), "ok");
      EXPECT_EQ(second.send("wait-drained 20000"), "ok") << second.log();
      auto state = second.state();
      ASSERT_TRUE(state.is_object()) << second.log();
      EXPECT_EQ(state["queued"], 0) << state;
      EXPECT_EQ(state["cachedJobs"], 0) << state;
      EXPECT_EQ(state["cacheFiles"], 0) << state;
      EXPECT_EQ(state["corrupt"], 0) << state;
      EXPECT_EQ(state["paused"], false) << state;
      EXPECT_EQ(state["permitted"], true) << state;
      EXPECT_EQ(state["agentError"], "") << state;
    }

    // Work events: what the first run had recorded as delivered is never sent again; what it had
    // not is sent once by the second; each event is 5 s of the day's total, counted once.
    const auto requests = w.service.requests();
    const std::vector<RecordedRequest> before(requests.begin(), requests.begin() + first_run_requests);
    const std::vector<RecordedRequest> after(requests.begin() + first_run_requests, requests.end());
    const auto first_batches = event_batches(before);
    const auto second_batches = event_batches(after);
    std::set<std::string> acknowledged;
    std::set<std::string> in_flight;
    for (size_t i = 0; i < first_batches.size(); ++i) {
      const bool last = i + 1 == first_batches.size();
      (last && left.events_in_flight ? in_flight : acknowledged).insert(first_batches[i].begin(), first_batches[i].end());
    }
    EXPECT_EQ(in_flight.size(), left.events_in_flight ? left.events_queued : 0u);
    ASSERT_EQ(second_batches.size(), 1u);
    const std::set<std::string> resent(second_batches[0].begin(), second_batches[0].end());
    EXPECT_EQ(resent.size(), second_batches[0].size()) << "an event sent twice in one request";
    for (const auto& id : acknowledged) EXPECT_FALSE(resent.contains(id)) << "event recorded as delivered sent again: " << id;
    for (const auto& id : in_flight) EXPECT_TRUE(resent.contains(id)) << "event of the request in flight lost: " << id;
    // The second run's own five segments and whatever the first left queued.
    EXPECT_EQ(resent.size(), left.events_queued + 5);
    std::set<std::string> distinct = acknowledged;
    distinct.insert(resent.begin(), resent.end());

    auto queue = queue::Queue::open(w.dir / "queue.sqlite3");
    int64_t used = 0;
    for (const auto& row : queue.usage_for(today)) used += row.seconds;
    EXPECT_EQ(used, static_cast<int64_t>(distinct.size()) * kSegmentSeconds);
    EXPECT_EQ(queue.active_seconds_for(today), static_cast<int64_t>(distinct.size()) * kSegmentSeconds);
    EXPECT_EQ(queue.count(), 0u);

    // Frames: every cached one goes out once after the restart, and so does the new capture.
    const auto frames = frame_ids(after);
    const std::set<std::string> sent(frames.begin(), frames.end());
    EXPECT_EQ(sent.size(), frames.size()) << "a frame uploaded twice after the restart";
    std::set<std::string> expected(left.frames.begin(), left.frames.end());
    expected.insert("after-restart");
    EXPECT_EQ(sent, expected);
  }
}

// ---- ServiceFaults -------------------------------------------------------------------------------

// What a stalled request costs; an answered one on the loopback takes a small part of it.
constexpr std::chrono::milliseconds kShortLimit{1000};
constexpr const char* kFirstToken = "token-1";
constexpr const char* kSecondToken = "token-2";

enum class Phase { events, heartbeat, registration, frame, chunk, manifest };
enum class Fault { unauthorized, forbidden, server_error, stall, redirect_same_host, redirect_other_host };

struct PhaseRoute {
  Phase phase;
  const char* name;
  const char* method;
  const char* path;
  const char* query;  // what the system adds to the path, kept on a redirect
};

const std::vector<PhaseRoute> kPhases = {
    {Phase::events, "events", "POST", "/v1/events", ""},
    {Phase::heartbeat, "heartbeat", "POST", "/v1/agent/heartbeat", ""},
    {Phase::registration, "registration", "POST", "/v1/trace/session", "?protocolVersion=2"},
    {Phase::frame, "frame", "PUT", "/v1/trace/frame", "?protocolVersion=2"},
    {Phase::chunk, "chunk", "PUT", "/v1/trace/chunk", "?sessionId=ep-S1&name=events&index=0"},
    {Phase::manifest, "manifest", "POST", "/v1/trace/manifest", ""},
};

const std::vector<std::pair<Fault, const char*>> kFaults = {
    {Fault::unauthorized, "401"},  {Fault::forbidden, "403"},
    {Fault::server_error, "500"},  {Fault::stall, "stall"},
    {Fault::redirect_same_host, "redirect to itself"}, {Fault::redirect_other_host, "redirect to another host"},
};

config::DeviceCredentials device(const char* token) {
  return {.device_token = token, .organization_id = "org-1", .user_id = "user-2", .device_id = "dev-3"};
}

// The agent and the upload service over the fake service, with short limits and a manual clock.
struct Wire {
  Wire() : clock(time::TimePoint(std::chrono::milliseconds(kRunOneStartMs))) {
    agent = agent::Agent::create(service.base_url(), *queue::Queue::open_in_memory(), device(kFirstToken), clock);
    agent->set_running();
    services = agent::Services{
        .get_context =
            [this]() -> Result<helper::HelperContext> {
              return helper::HelperContext{.app_name = "Editor", .window_title = fmt::format("w-{}", ++samples),
                                           .idle_seconds = 1};
            },
        .fetch_policy = [](const sync::SyncTarget& t) { return sync::fetch_policy(t, kShortLimit); },
        .send_heartbeat =
            [](const sync::SyncTarget& t, int64_t version, const sync::HeartbeatStatus& status) {
              return sync::send_heartbeat(t, version, status, platform::ToolCommand{"/bin/echo", {"host"}}, kShortLimit);
            },
        .send_events = [](const sync::SyncTarget& t,
                          const std::vector<types::WorkEvent>& events) { return sync::send_events(t, events, kShortLimit); },
        .check_permissions = [] { return permissions::PermissionStatus{true, true, true}; },
    };
    auto opened = trace_cache::Cache::with_key(dir / "cache", trace_cache::Key{}, clock);
    if (!opened) throw std::runtime_error(opened.error());
    cache = std::make_shared<trace_cache::Cache>(std::move(*opened));
    auto [sender, taken] = trace_transport::bounded_channel<trace_transport::Job>(16);
    receiver.emplace(std::move(taken));
    trace_transport::Pacing pacing;
    pacing.clock = &clock;
    transport = std::make_shared<trace_transport::Service>(
        std::move(sender), agent, cache, trace_transport::Client{.timeout = kShortLimit, .connect_timeout = kShortLimit},
        pacing);
    // A host that was never shown a token answers as the service would without one.
    for (const auto& route : kPhases) elsewhere.set_replies(route.method, route.path, {Reply::with(401)});
  }

  void tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      clock.advance(agent::kTickSleep);
      agent::tick(*agent, loop, services);
    }
  }
  agent::AgentStatus status() { return agent->status(); }
  size_t cached_files() const {
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "cache")) files += entry.path().extension() == ".enc";
    return files;
  }
  // Hands `job` to the upload service and lets a worker's delivery run here.
  void deliver(trace_transport::Job job) {
    ASSERT_TRUE(transport->submit(std::move(job)));
    auto next = receiver->receive();
    ASSERT_TRUE(next.has_value());
    transport->deliver(std::move(*next));
  }

  testing::TempDir dir;
  FakeService service;
  FakeService elsewhere;
  time::ManualClock clock;
  std::shared_ptr<agent::Agent> agent;
  agent::LoopState loop;
  agent::Services services;
  int samples = 0;
  std::shared_ptr<trace_cache::Cache> cache;
  std::optional<trace_transport::JobReceiver> receiver;
  std::shared_ptr<trace_transport::Service> transport;
};

trace_transport::Job trace_job(Phase phase) {
  trace_transport::Job job;
  job.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  job.owner = "org-1:user-2:dev-3";
  job.session = "ep-S1";
  job.started = kRunOneStartMs;
  if (phase == Phase::chunk) {
    job.operation = "chunk";
    job.payload = "{\"kind\":\"click\"}\n";
    job.metadata = {{"index", 0}, {"name", "events"}, {"sha256", trace_transport::hash(job.payload)}};
  } else if (phase == Phase::manifest) {
    job.operation = "manifest";
    job.metadata = {{"chunks", json::Value::array()}, {"endedAtMs", kRunOneStartMs + 1000},
                    {"frames", json::Value::array()}, {"losses", json::Value::array()},
                    {"protocolVersion", 2}, {"sessionId", "ep-S1"}};
  } else {
    job.operation = "frame";
    job.payload = "\xff\xd8jpeg";
    job.metadata = {{"frameId", job.id}, {"sha256", trace_transport::hash(job.payload)}};
  }
  return job;
}

std::vector<Reply> fault_replies(Fault fault, const PhaseRoute& route, const FakeService& elsewhere) {
  switch (fault) {
    case Fault::unauthorized:
      return {Reply::with(401)};
    case Fault::forbidden:
      return {Reply::with(403)};
    case Fault::server_error:
      return {Reply::with(500)};
    case Fault::stall: {
      Reply silent;
      silent.mode = Mode::never_answer;
      return {silent};
    }
    case Fault::redirect_same_host: {
      const std::string query = *route.query == '\0' ? "?moved=1" : std::string(route.query) + "&moved=1";
      return {Reply::redirect(std::string(route.path) + query, 307), builtin()};
    }
    case Fault::redirect_other_host:
      return {Reply::redirect(elsewhere.base_url() + route.path + route.query, 307)};
  }
  return {};
}

TEST(ServiceFaults, EachRequestKeepsItsDataAndNoCredentialLeavesTheService) {
  for (const auto& route : kPhases) {
    for (const auto& [fault, fault_name] : kFaults) {
      SCOPED_TRACE(fmt::format("{} answered with {}", route.name, fault_name));
      Wire w;
      const bool delivered = fault == Fault::redirect_same_host;
      const bool refused = fault == Fault::unauthorized || fault == Fault::forbidden;
      const bool agent_phase = route.phase == Phase::events || route.phase == Phase::heartbeat;

      if (agent_phase) {
        w.tick(5);  // the policy, then four closed segments
        w.service.set_replies(route.method, route.path, fault_replies(fault, route, w.elsewhere));
        w.tick();  // the heartbeat and the flush of five events
        const auto faulted = w.status();
        if (route.phase == Phase::events && !delivered) {
          EXPECT_EQ(faulted.queued_events, 5u);
          EXPECT_TRUE(faulted.last_error && faulted.last_error->starts_with("event ingest failed: "))
              << faulted.last_error.value_or("no error");
        } else {
          // A failed heartbeat is dropped and the events go out all the same.
          EXPECT_EQ(faulted.queued_events, 0u);
          EXPECT_EQ(faulted.last_error, std::nullopt);
        }
        w.service.set_replies(route.method, route.path, {});
        w.tick(6);
        EXPECT_EQ(w.status().queued_events, 0u);
        EXPECT_EQ(w.status().last_error, std::nullopt);
        // Eleven events in all, each acknowledged once: the last flush sends only what the first did
        // not deliver.
        const auto batches = event_batches(w.service.requests());
        std::set<std::string> distinct;
        for (const auto& batch : batches) distinct.insert(batch.begin(), batch.end());
        EXPECT_EQ(distinct.size(), 11u);
        ASSERT_FALSE(batches.empty());
        const bool first_delivered = route.phase == Phase::heartbeat || delivered;
        EXPECT_EQ(batches.back().size(), first_delivered ? 6u : 11u);
      } else {
        w.tick();  // the policy that allows image transfer
        w.service.set_replies(route.method, route.path, fault_replies(fault, route, w.elsewhere));
        w.deliver(trace_job(route.phase));
        EXPECT_EQ(w.cached_files(), delivered ? 0u : 1u) << "what was not delivered is cached";
        EXPECT_EQ(w.transport->paused.load(), refused);
        EXPECT_EQ(w.transport->rejected_token.copy(),
                  refused ? std::optional(trace_transport::hash(kFirstToken)) : std::nullopt);
        const char* expected_error = nullptr;
        switch (fault) {
          case Fault::unauthorized:
          case Fault::forbidden:
            expected_error = "認証または収集権限を確認してください";
            break;
          case Fault::server_error:
            expected_error = "画像送信 HTTP 500";
            break;
          case Fault::stall:
            expected_error = "画像送信に失敗しました";
            break;
          case Fault::redirect_other_host:
            // Refused before the other host is asked.
            expected_error = "画像送信を中止しました: 送信先が組織のサービス以外へ転送しようとしました";
            break;
          case Fault::redirect_same_host:
            break;
        }
        EXPECT_EQ(w.transport->last_error.copy(),
                  expected_error ? std::optional<std::string>(expected_error) : std::nullopt);

        if (!delivered) {
          w.service.set_replies(route.method, route.path, {});
          if (refused) {
            // The refused token sends nothing more, also from the cache.
            const size_t before = w.service.requests().size();
            auto blocked = w.transport->retry();
            ASSERT_FALSE(blocked);
            EXPECT_EQ(blocked.error(), "認証更新が必要です");
            EXPECT_EQ(w.service.requests().size(), before);
            w.agent->configure(w.service.base_url(), device(kSecondToken));
            agent::TestAccess::with_inner(*w.agent, [](agent::TestAccess::Inner& in) {
              in.policy_synced = true;
              return 0;
            });
          }
          auto retried = w.transport->retry();
          ASSERT_TRUE(retried) << retried.error();
          EXPECT_TRUE(*retried);
          EXPECT_EQ(w.cached_files(), 0u);
          EXPECT_FALSE(w.transport->paused.load());
          EXPECT_EQ(w.transport->last_error.copy(), std::nullopt);
        }
        const auto last = w.service.requests().back();
        EXPECT_EQ(last.path(), route.phase == Phase::registration ? "/v1/trace/frame" : route.path);
        EXPECT_EQ(last.header("authorization"),
                  std::string("Bearer ") + (refused ? kSecondToken : kFirstToken));
      }

      // A redirect to itself keeps the credential; one to another host is never followed.
      if (fault == Fault::redirect_same_host) {
        bool moved = false;
        for (const auto& request : w.service.requests()) {
          if (request.query().find("moved=1") == std::string::npos) continue;
          moved = true;
          EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kFirstToken);
        }
        EXPECT_TRUE(moved);
      }
      if (fault == Fault::redirect_other_host) {
        EXPECT_TRUE(w.elsewhere.requests().empty());
      }
    }
  }
}

}  // namespace
}  // namespace ordovane
