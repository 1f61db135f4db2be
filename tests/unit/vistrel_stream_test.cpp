#include "capture/core/capture_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fakes/vistrel_parent.h"

namespace vistrel {
namespace {

using ordovane::testing::PermitScript;
using ordovane::testing::ServeOptions;
namespace framing = ordovane::capture_framing;

// Both pipes of a stream: the test is the parent, holding the reading end of the output and the
// writing end of the input.
struct Pipes {
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  Pipes() {
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // Room for the largest frame a test writes before it reads.
    ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipes() {
    for (int fd : {out[0], out[1], in[0], in[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  CaptureStream::Options options(bool stream = true) {
    CaptureStream::Options o;
    o.input_fd = in[0];
    o.output_fd = out[1];
    o.stream = stream;
    return o;
  }
  void close_fd(int& fd) {
    ::close(fd);
    fd = -1;
  }
  // Everything written so far; closes the writing end of the output.
  std::string written() {
    close_fd(out[1]);
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    return all;
  }
  void answer(std::string_view bytes) { ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

std::string frame_bytes(std::string_view json, std::string_view payload = {}) {
  return *framing::encode_frame(json, payload);
}

ActionRecord click(std::string url) {
  ActionRecord r;
  r.episode_id = "ep-1";
  r.kind = "click";
  r.url = std::move(url);
  return r;
}

TEST(VistrelCaptureStream, PermitIsOneFrameWithTheExactHeader) {
  Pipes p;
  CaptureStream stream(p.options());
  p.answer("\x01");
  EXPECT_TRUE(stream.permitted());
  const std::string expected = std::string("\x00\x00\x00\x11\x00\x00\x00\x00", 8) + R"({"type":"permit"})";
  EXPECT_EQ(p.written(), expected);
}

TEST(VistrelCaptureStream, OnlyTheByteOneIsYes) {
  struct Case {
    const char* name;
    std::optional<char> byte;  // none: the parent closes its end
    bool allowed;
  };
  for (const Case& c : {Case{"0x01", '\x01', true}, Case{"0x00", '\x00', false}, Case{"0x02", '\x02', false},
                        Case{"end of input", std::nullopt, false}}) {
    Pipes p;
    CaptureStream stream(p.options());
    if (c.byte) p.answer(std::string(1, *c.byte));
    else p.close_fd(p.in[1]);
    EXPECT_EQ(stream.permitted(), c.allowed) << c.name;
  }
}

TEST(VistrelCaptureStream, EachPermitConsumesExactlyOneByte) {
  Pipes p;
  CaptureStream stream(p.options());
  p.answer(std::string("\x01\x00\x01", 3));
  EXPECT_TRUE(stream.permitted());
  EXPECT_FALSE(stream.permitted());
  EXPECT_TRUE(stream.permitted());
}

TEST(VistrelCaptureStream, WithoutStreamFlagNothingIsAskedOrRead) {
  Pipes p;
  CaptureStream stream(p.options(/*stream=*/false));
  p.answer("\x01");
  EXPECT_FALSE(stream.permitted());
  EXPECT_EQ(p.written(), "");
  char byte = 0;
  EXPECT_EQ(::read(p.in[0], &byte, 1), 1) << "the answer byte must still be unread";
}

TEST(VistrelCaptureStream, StreamFlagIsAnExactArgumentAfterTheProgramName) {
  EXPECT_TRUE(CaptureStream::stream_flag({"vistrel", "--once", "--stream"}));
  EXPECT_FALSE(CaptureStream::stream_flag({"vistrel", "--stream=1", "--streams"}));
  EXPECT_FALSE(CaptureStream::stream_flag({"--stream"}));
}

TEST(VistrelCaptureStream, EverySlashIsEscapedAndTheTextStillReadsBack) {
  Pipes p;
  CaptureStream stream(p.options());
  stream.record("ep/1", click("https://example.com/a/b"));
  const std::string bytes = p.written();
  const std::string json = bytes.substr(framing::kHeaderLength);
  EXPECT_NE(json.find(R"("url":"https:\/\/example.com\/a\/b")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("sessionId":"ep\/1")"), std::string::npos) << json;
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '/') {
      EXPECT_EQ(json[i - 1], '\\') << "unescaped slash at " << i;
    }
  }
  auto parsed = ordovane::json::parse(json);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["event"]["url"], "https://example.com/a/b");
  EXPECT_EQ((*parsed)["type"], "events");
}

TEST(VistrelCaptureStream, MessagesOfEachTypeAsWritten) {
  Pipes p;
  CaptureStream stream(p.options());
  EXPECT_TRUE(stream.send(frame_message("ep-1", 7, "before", 2048, 1280, 0.5, 0.25), "JPEG"));
  EXPECT_TRUE(stream.send(loss_message("ep-1")));
  FocusRecord focus;
  focus.episode_id = "ep-1";
  focus.app = "Notes";
  focus.enter_at_ms = 1;
  focus.exit_at_ms = 3;
  focus.duration_ms = 2;
  stream.record("ep-1", focus);
  EXPECT_TRUE(stream.send(finish_message("ep-1")));
  EXPECT_EQ(p.written(),
            frame_bytes(R"({"cursor":[0.5,0.25],"height":1280,"kind":"before","seq":7,"sessionId":"ep-1",)"
                        R"("targetBounds":null,"type":"frame","width":2048})",
                        "JPEG") +
                frame_bytes(R"({"sessionId":"ep-1","type":"loss"})") +
                frame_bytes(R"({"event":{"app":"Notes","durationMs":2,"enterAtMs":1,"episodeId":"ep-1",)"
                            R"("exitAtMs":3,"schema":"ordovane.focus.v0"},"sessionId":"ep-1","type":"focus"})") +
                frame_bytes(R"({"sessionId":"ep-1","type":"finish"})"));
}

TEST(VistrelCaptureStream, UnwritableRecordsAreDroppedAndTheStreamGoesOn) {
  Pipes p;
  CaptureStream stream(p.options());
  ActionRecord nan = click("a");
  nan.cursor = std::array<double, 2>{std::numeric_limits<double>::quiet_NaN(), 1};
  stream.record("ep-1", nan);
  ActionRecord huge = click("b");
  huge.target = AXTarget{};
  huge.target->label = std::string(70 * 1024, 'x');
  stream.record("ep-1", huge);
  EXPECT_FALSE(stream.send(frame_message("ep-1", 0, "after", 1, 1, std::numeric_limits<double>::infinity(), 0), "x"));
  stream.record("ep-1", click("c"));

  const std::string bytes = p.written();
  ASSERT_GE(bytes.size(), framing::kHeaderLength);
  const auto json = ordovane::json::parse(bytes.substr(framing::kHeaderLength));
  ASSERT_TRUE(json.has_value()) << "exactly one frame expected";
  EXPECT_EQ((*json)["event"]["url"], "c");
}

TEST(VistrelCaptureStream, JsonOfExactlyTheParentsLimitStillGoes) {
  // {"sessionId":"…","type":"loss"} is 30 bytes around the identifier.
  for (auto [length, sent] : {std::pair{framing::kMaxJsonLength, true}, std::pair{framing::kMaxJsonLength + 1, false}}) {
    Pipes p;
    CaptureStream stream(p.options());
    auto message = loss_message(std::string(length - 30, 's'));
    ASSERT_EQ(message_text(message)->size(), length);
    EXPECT_EQ(stream.send(message), sent) << length;
    EXPECT_EQ(p.written().size(), sent ? framing::kHeaderLength + length : 0) << length;
  }
}

TEST(VistrelCaptureStream, ABrokenPipeIsReportedOnceAndLaterFramesAreDropped) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  Pipes p;
  int calls = 0;
  auto options = p.options();
  options.on_broken_pipe = [&] { ++calls; };
  CaptureStream stream(options);
  p.close_fd(p.out[0]);
  p.answer("\x01");
  EXPECT_FALSE(stream.send(finish_message("ep-1")));
  EXPECT_FALSE(stream.permitted());
  EXPECT_FALSE(stream.send(finish_message("ep-1")));
  EXPECT_EQ(calls, 1);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// The fake parent's scripts, answered over real pipes: only the byte 1 is yes, and a closed input
// makes this and every later question a no.
TEST(VistrelCaptureStream, PermitsAnsweredByAParentScript) {
  struct Case {
    const char* name;
    PermitScript script;
    std::vector<bool> answers;
  };
  for (const Case& c : {Case{"always 1", PermitScript::always(1), {true, true, true}},
                        Case{"1,0,1", PermitScript::sequence({1, 0, 1}), {true, false, true}},
                        Case{"byte 2", PermitScript::always(2), {false, false, false}},
                        Case{"closed input", PermitScript::sequence({1, PermitScript::kCloseInput}), {true, false, false}}}) {
    Pipes p;
    CaptureStream stream(p.options());
    ordovane::testing::ServeResult served;
    std::thread parent([&] {
      ServeOptions options;
      options.permits = c.script;
      served = ordovane::testing::serve(p.out[0], p.in[1], options);
    });
    std::vector<bool> answers;
    for (size_t i = 0; i < c.answers.size(); ++i) answers.push_back(stream.permitted());
    p.close_fd(p.out[1]);
    parent.join();
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(served.permits, c.answers.size()) << c.name;
  }
}

// Frames from the screenshot worker and permit exchanges of the main thread share the pipe; the
// lock keeps every frame whole and every answer with its own question.
TEST(VistrelCaptureStream, ConcurrentWritersNeverTearFramesOrMixUpAnswers) {
  Pipes p;
  CaptureStream stream(p.options());
  constexpr int kPermits = 200;
  constexpr int kFrames = 200;
  std::vector<int> script;
  for (int i = 0; i < kPermits; ++i) script.push_back(i % 3 == 0 ? 0 : 1);

  ordovane::testing::ServeResult served;
  std::thread parent([&] {
    ServeOptions options;
    options.permits = PermitScript::sequence(script, 0);
    served = ordovane::testing::serve(p.out[0], p.in[1], options);
  });
  std::vector<bool> answers;
  std::thread asker([&] {
    for (int i = 0; i < kPermits; ++i) answers.push_back(stream.permitted());
  });
  std::thread worker([&] {
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_TRUE(stream.send(frame_message("ep-1", i, "after", 4, 4, 0.5, 0.5), std::string(5000, char('a' + i % 26))));
    }
  });
  asker.join();
  worker.join();
  p.close_fd(p.out[1]);
  parent.join();

  EXPECT_EQ(served.error, "");
  ASSERT_EQ(answers.size(), size_t{kPermits});
  for (int i = 0; i < kPermits; ++i) EXPECT_EQ(answers[i], script[i] == 1) << i;
  auto frames = served.of_type("frame");
  ASSERT_EQ(frames.size(), size_t{kFrames});
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i].message["seq"], i);
    EXPECT_EQ(frames[i].payload, std::string(5000, char('a' + i % 26)));
  }
}

}  // namespace
}  // namespace vistrel
