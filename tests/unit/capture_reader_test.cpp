// The capture stream reader against real children: the capture program under a scenario, and a
// misbehaving stand-in (a shell script that plays prepared bytes and records the answers it reads)
// for every limit and break of the stream.
#include "trace/capture_reader.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/capture_framing.h"
#include "common/files.h"
#include "common/process.h"
#include "fakes/vistrel_parent.h"
#include "test_support.h"

namespace ordovane {
namespace {

namespace framing = capture_framing;
using testing::TempDir;
using testing::write_file;

struct Delivered {
  json::Value message;
  std::string payload;
};

// Handlers that record what the reader hands them; the gate answers from `allow`.
struct Recorder {
  bool allow = true;
  size_t permits = 0;
  std::vector<Delivered> delivered;
  std::vector<std::string> refused;
  // An error for every message of this type.
  std::string fail_type;

  trace_transport::CaptureHandlers handlers() {
    trace_transport::CaptureHandlers h;
    h.permitted = [this] {
      ++permits;
      return allow;
    };
    h.accept = [this](json::Value message, std::string payload) -> Result<void> {
      const bool failing = message.value("type", "") == fail_type;
      delivered.push_back({std::move(message), std::move(payload)});
      if (failing) return fail("refused " + fail_type);
      return {};
    };
    h.refused = [this](std::string message) { refused.push_back(std::move(message)); };
    return h;
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& d : delivered) out.push_back(d.message.value("type", "?"));
    return out;
  }
};

std::string frame(std::string_view json_text, std::string_view payload = {}) {
  return framing::encode_frame(json_text, payload).value();
}

std::string header(uint32_t json_length, uint32_t payload_length) {
  return framing::encode_header(json_length, payload_length).value();
}

// A JSON object of exactly `size` bytes: an "events" message padded by one text.
std::string events_json_of_size(size_t size) {
  const std::string head = R"({"type":"events","sessionId":"s","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// One step of the stand-in child: bytes to write, or one answer byte to read and keep.
struct Read {};
using Step = std::variant<std::string, Read>;

// A child that writes its steps' bytes in order (reading one permit answer where told), then runs
// `tail`. Each answer it reads is appended to "answers.bin".
class StandIn {
 public:
  StandIn(const TempDir& dir, const std::vector<Step>& steps, std::string_view tail = "") : dir_(dir) {
    std::string body;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (const auto* bytes = std::get_if<std::string>(&steps[i])) {
        const auto part = dir / ("part-" + std::to_string(i) + ".bin");
        write_file(part, *bytes);
        body += "cat '" + part.string() + "'\n";
      } else {
        body += "dd bs=1 count=1 status=none >> '" + (dir / "answers.bin").string() + "'\n";
      }
    }
    body += tail;
    write_file(dir / "answers.bin", "");
    script_ = testing::write_script(dir / "stand-in.sh", body);
  }

  process::Child start() const {
    process::ChildOptions options;
    options.error_pipe = false;
    return process::Child::start(script_.string(), {}, options).value();
  }

  std::string answers() const { return files::read_all(dir_ / "answers.bin").value(); }

 private:
  const TempDir& dir_;
  std::filesystem::path script_;
};

// Runs the reader over the child's pipes on this thread, then waits for the child.
int read_child(process::Child& child, Recorder& recorder) {
  trace_transport::read_capture(std::move(child.out()), std::move(child.in()), recorder.handlers());
  EXPECT_FALSE(child.out());
  EXPECT_FALSE(child.in());
  child.wait();
  return child.status().value_or(-1);
}

bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// SIGPIPE gets its default disposition back for these tests (the test program ignores it, as the
// main program does), so a permit answered to a child that has gone would end the test if the
// reader let the signal through.
class CaptureReader : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fatal, &previous_);
  }
  void TearDown() override { ::sigaction(SIGPIPE, &previous_, nullptr); }
  TempDir dir;

 private:
  struct sigaction previous_ {};
};

// After the stream has been ended early, the child waits for the end of its input, then writes once
// more: it can only see that end if the reader closed its input, and it can only die of a broken
// pipe at its write if the reader closed its output too.
constexpr const char* kWriteAfterInputEnds = "read line\nprintf more\nexit 3\n";

TEST_F(CaptureReader, LimitsOfTheJsonText) {
  const std::string at_limit = events_json_of_size(framing::kMaxJsonLength);
  const std::string over_limit = events_json_of_size(framing::kMaxJsonLength + 1);
  StandIn child(dir, {frame(at_limit), frame(over_limit), frame(R"({"type":"loss","sessionId":"s"})")},
                kWriteAfterInputEnds);
  auto running = child.start();
  Recorder recorder;
  const int status = read_child(running, recorder);
  ASSERT_EQ(recorder.types(), std::vector<std::string>{"events"});
  EXPECT_EQ(recorder.delivered[0].message, json::parse(at_limit).value());
  EXPECT_TRUE(killed_by(status, SIGPIPE)) << process::describe_status(status);
}

TEST_F(CaptureReader, AnEmptyJsonTextEndsTheStream) {
  StandIn child(dir, {header(0, 4) + "abcd", frame(R"({"type":"loss","sessionId":"s"})")}, kWriteAfterInputEnds);
  auto running = child.start();
  Recorder recorder;
  const int status = read_child(running, recorder);
  EXPECT_TRUE(recorder.delivered.empty());
  EXPECT_TRUE(killed_by(status, SIGPIPE)) << process::describe_status(status);
}

TEST_F(CaptureReader, TextThatDoesNotParseEndsTheStreamUnlessItsPayloadIsOversized) {
  const std::string oversized(framing::kMaxPayloadLength + 1, 'z');
  StandIn child(dir, {frame("{nope", oversized), frame("[1,2]", oversized), frame(R"({"type":"loss","sessionId":"a"})"),
                      frame(R"({"type":"events","sessionId":"b")", "x"), frame(R"({"type":"loss","sessionId":"c"})")},
                kWriteAfterInputEnds);
  auto running = child.start();
  Recorder recorder;
  const int status = read_child(running, recorder);
  // Both oversized frames are dropped (no object to call a loss); the broken text ends it all.
  ASSERT_EQ(recorder.types(), std::vector<std::string>{"loss"});
  EXPECT_EQ(recorder.delivered[0].message["sessionId"], "a");
  EXPECT_TRUE(killed_by(status, SIGPIPE)) << process::describe_status(status);
}

TEST_F(CaptureReader, PayloadsUpToTheLimitArriveWholeAndLargerOnesBecomeLosses) {
  std::string at_limit(framing::kMaxPayloadLength, '\0');
  for (size_t i = 0; i < at_limit.size(); i += 4099) at_limit[i] = static_cast<char>(i % 251);
  const std::string over_limit(framing::kMaxPayloadLength + 1, 'j');
  // The oversized frame's message is refused by the intake; that refusal goes unreported.
  Recorder recorder;
  recorder.fail_type = "loss";
  StandIn child(dir, {frame(R"({"type":"frame","sessionId":"s","seq":1,"kind":"before"})", at_limit),
                      frame(R"({"sessionId":"s","type":"frame","seq":2,"kind":"after"})", over_limit),
                      frame(R"({"type":"events","sessionId":"s","event":{"url":"https:\/\/example.com\/a"}})")});
  auto running = child.start();
  const int status = read_child(running, recorder);
  EXPECT_TRUE(exited_with(status, 0)) << process::describe_status(status);
  ASSERT_EQ(recorder.types(), (std::vector<std::string>{"frame", "loss", "events"}));
  EXPECT_TRUE(recorder.delivered[0].payload == at_limit);
  EXPECT_EQ(recorder.delivered[1].message,
            json::parse(R"({"sessionId":"s","type":"loss","seq":2,"kind":"after"})").value());
  EXPECT_EQ(recorder.delivered[1].payload, "");
  // The frame after the skipped payload is read from its first byte; escaped slashes are plain ones.
  EXPECT_EQ(recorder.delivered[2].message["event"]["url"], "https://example.com/a");
  EXPECT_TRUE(recorder.refused.empty());
}

TEST_F(CaptureReader, PermitsAreAnsweredWithOneByteAndOtherRefusalsReported) {
  Recorder recorder;
  recorder.fail_type = "focus";
  const std::vector<Step> steps = {frame(R"({"type":"permit"})"),
                                   Read{},
                                   frame(R"({"extra":[1],"type":"permit"})", "payload of a permit"),
                                   Read{},
                                   frame(R"({"type":"focus","sessionId":"s"})"),
                                   frame(R"({"type":"permit"})"),
                                   Read{}};
  StandIn child(dir, steps);
  auto running = child.start();
  // The gate answers yes, then no, then yes: the bytes follow in order.
  std::vector<bool> answers{true, false, true};
  auto handlers = recorder.handlers();
  size_t asked = 0;
  handlers.permitted = [&] { return answers.at(asked++); };
  trace_transport::read_capture(std::move(running.out()), std::move(running.in()), handlers);
  running.wait();
  EXPECT_TRUE(exited_with(running.status().value_or(-1), 0));
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(child.answers(), std::string("\x01\x00\x01", 3));
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"focus"});
  EXPECT_EQ(recorder.refused, std::vector<std::string>{"refused focus"});
}

TEST_F(CaptureReader, BrokenAndClosedStreams) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string tail;
    std::vector<std::string> delivered;
  };
  const std::string loss = frame(R"({"type":"loss","sessionId":"s"})");
  const std::string events = frame(R"({"type":"events","sessionId":"s"})");
  const std::vector<Case> cases = {
      {"closed at once", {}, "exec >&-\nread line\n", {}},
      {"ends between frames", {loss}, "", {"loss"}},
      {"half a header", {loss, header(20, 0).substr(0, 5)}, "", {"loss"}},
      {"torn JSON text", {loss, events.substr(0, events.size() - 3)}, "", {"loss"}},
      {"torn payload", {loss, header(31, 100) + R"({"type":"frame","sessionId":"s"})" + std::string(60, 'x')}, "",
       {"loss"}},
      {"torn oversized payload", {header(31, framing::kMaxPayloadLength + 1) + R"({"type":"frame","sessionId":"s"})"},
       "", {}},
      // The child asks and leaves before the answer: writing it fails, and nothing else happens.
      {"gone before its answer", {loss, frame(R"({"type":"permit"})")}, "exit 0\n", {"loss"}},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    StandIn child(case_dir, c.steps, c.tail);
    auto running = child.start();
    Recorder recorder;
    read_child(running, recorder);
    EXPECT_EQ(recorder.types(), c.delivered) << c.name;
  }
}

// A signal that interrupts the reader's wait for more bytes does not end the stream.
std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

TEST_F(CaptureReader, InterruptedReadsCarryOn) {
  struct sigaction action {};
  action.sa_handler = count_interruption;
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::string message = R"({"type":"frame","sessionId":"s"})";
  const std::string whole = frame(message, "0123456789");
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The child stops inside a frame until the test opens the gate, so the reader waits in a read.
  StandIn child(dir, {whole.substr(0, 12)}, "read go < '" + gate.string() + "'\ncat '" + (dir / "rest.bin").string() + "'\n");
  write_file(dir / "rest.bin", whole.substr(12));
  auto running = child.start();
  Recorder recorder;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    trace_transport::read_capture(std::move(running.out()), std::move(running.in()), recorder.handlers());
    done.store(true);
  });
  const pthread_t target = reader.native_handle();
  // A signal that lands between two reads may be held back by a sanitizer until the next call
  // returns; sending it again wakes the blocked read, so keep sending until each one is counted.
  for (int i = 1; i <= 50; ++i) {
    const bool counted = testing::eventually([&] {
      if (interruptions.load() >= i) return true;
      ::pthread_kill(target, SIGUSR1);
      return false;
    });
    EXPECT_TRUE(counted) << "signal " << i << " never interrupted the read";
    if (!counted) break;
  }
  EXPECT_FALSE(done.load());
  write_file(gate, "go\n");
  reader.join();
  running.wait();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(recorder.types(), std::vector<std::string>{"frame"});
  EXPECT_EQ(recorder.delivered[0].payload, "0123456789");
}

// ---- The capture program itself ---------------------------------------------------------------------

constexpr const char* kClickScenario = R"({"startMs": 1700000000000, "displays": [{"width": 64, "height": 48}],
  "timeline": [{"atMs": 1000, "mouseDown": {"button": "left", "clickState": 1}}, {"atMs": 4000, "sigint": true}]})";

class CaptureReaderWithVistrel : public CaptureReader {
 protected:
  std::vector<std::pair<std::string, std::string>> env() {
    write_file(dir / "scenario.json", kClickScenario);
    return {{"VISTREL_SIM", (dir / "scenario.json").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
  }

  process::Child start() {
    process::ChildOptions options;
    options.error_pipe = false;
    options.env = env();
    return process::Child::start(testing::vistrel_path().string(), {"--stream"}, options).value();
  }
};

// Everything but the episode identifier, which each run draws anew.
json::Value without_session(json::Value message) {
  message.erase("sessionId");
  if (auto event = message.find("event"); event != message.end() && event->is_object()) event->erase("episodeId");
  return message;
}

TEST_F(CaptureReaderWithVistrel, HandsOnWhatTheProgramWritesWhenPermitsAreGranted) {
  // The same scenario under the tests' own parent gives the reference stream.
  testing::ParentOptions reference_options;
  reference_options.args = {"--stream"};
  reference_options.env = env();
  const testing::ParentRun reference = testing::run_vistrel(reference_options);
  ASSERT_TRUE(reference.exited_with(0)) << reference.err;

  auto child = start();
  Recorder recorder;
  const int status = read_child(child, recorder);
  EXPECT_TRUE(exited_with(status, 0)) << process::describe_status(status);

  std::vector<testing::ParentMessage> expected;
  for (const auto& m : reference.messages) {
    if (m.type() != "permit") expected.push_back(m);
  }
  EXPECT_EQ(recorder.permits, reference.permits);
  ASSERT_EQ(recorder.delivered.size(), expected.size());
  size_t frames = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(without_session(recorder.delivered[i].message), without_session(expected[i].message)) << i;
    EXPECT_TRUE(recorder.delivered[i].payload == expected[i].payload) << i;
    if (expected[i].type() == "frame") {
      ++frames;
      EXPECT_TRUE(recorder.delivered[i].payload.starts_with("\xff\xd8")) << i;
    }
  }
  EXPECT_EQ(frames, 2u) << "the click's before and after pictures";
  EXPECT_EQ(recorder.types().back(), "finish");
}

TEST_F(CaptureReaderWithVistrel, RefusedPermitsLeaveOnlyTheFinish) {
  auto child = start();
  Recorder recorder;
  recorder.allow = false;
  const int status = read_child(child, recorder);
  EXPECT_TRUE(exited_with(status, 0)) << process::describe_status(status);
  EXPECT_GT(recorder.permits, 0u);
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"finish"});
}

}  // namespace
}  // namespace ordovane
