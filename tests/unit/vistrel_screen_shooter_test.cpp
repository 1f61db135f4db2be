#include "capture/core/screen_shooter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/core/entry.h"
#include "capture/platform/linux/sim_platform.h"
#include "common/files.h"
#include "common/json.h"
#include "test_support.h"

namespace vistrel {
namespace {

using ordovane::testing::TempDir;
using ordovane::testing::write_file;
namespace json = ordovane::json;
namespace framing = ordovane::capture_framing;

struct Frame {
  json::Value message;
  std::string payload;
};

// Reads `count` frames (or all, when none) off the front of `bytes`; what follows stays in `rest`.
std::vector<Frame> read_frames(const std::string& bytes, std::optional<size_t> count = std::nullopt,
                               std::string* rest = nullptr) {
  std::vector<Frame> frames;
  size_t at = 0;
  constexpr size_t kHeader = framing::kHeaderLength;
  while (at + kHeader <= bytes.size() && (!count || frames.size() < *count)) {
    const auto header = framing::decode_header(std::string_view(bytes).substr(at, kHeader));
    if (at + kHeader + header->json_length + header->payload_length > bytes.size()) break;
    auto message = json::parse(bytes.substr(at + kHeader, header->json_length));
    if (!message) break;
    frames.push_back({*message, bytes.substr(at + kHeader + header->json_length, header->payload_length)});
    at += kHeader + header->json_length + header->payload_length;
  }
  if (rest) *rest = bytes.substr(at);
  return frames;
}

struct JpegInfo {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

std::optional<JpegInfo> decode(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  JpegInfo info;
  int subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  bool ok = tjDecompressHeader3(handle, data, jpeg.size(), &info.width, &info.height, &subsampling, &colorspace) == 0;
  if (ok) {
    info.rgb.resize(static_cast<size_t>(info.width) * info.height * 3);
    ok = tjDecompress2(handle, data, jpeg.size(), info.rgb.data(), info.width, 0, info.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(handle);
  if (!ok) return std::nullopt;
  return info;
}

// The capture program's two stream ends as files: the parent's answers are written before the
// run, the frames are read after it. Files never fill up, so no reader thread is needed.
class StreamFiles {
 public:
  explicit StreamFiles(std::string answers) {
    write_file(dir_ / "in", answers);
    in_ = ::open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
    out_ = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err_ = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~StreamFiles() {
    ::close(in_);
    ::close(out_);
    ::close(err_);
  }
  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;

  StandardStreams streams() const { return {.input = in_, .output = out_, .error = err_, .on_broken_pipe = {}}; }
  CaptureStream::Options stream_options(bool stream = true) const {
    return {.input_fd = in_, .output_fd = out_, .stream = stream, .on_broken_pipe = {}};
  }
  std::string out() const { return ordovane::files::read_all(dir_ / "out").value_or(""); }
  std::string err() const { return ordovane::files::read_all(dir_ / "err").value_or(""); }
  int err_fd() const { return err_; }

 private:
  TempDir dir_;
  int in_ = -1, out_ = -1, err_ = -1;
};

sim::Scenario one_display(int64_t width, int64_t height) {
  sim::Scenario s = sim::quiet_desktop();
  s.time = sim::TimeMode::virtual_time;
  s.displays = {sim::ScenarioDisplay{1, width, height, {0x4a, 0x6f, 0x8c}}};
  return s;
}

const std::string kEpisode = "ep-0F2A5C1E-7B3D-4C8E-9A61-2D4F6B8E0C13";

struct Outcome {
  std::optional<std::string> name;
  std::vector<Frame> frames;
  std::string err;
  std::vector<std::string> calls;
};

Outcome shoot(sim::Scenario scenario, std::string answers = "\x01", bool stream = true) {
  sim::SimPlatform sim(std::move(scenario), std::nullopt);
  StreamFiles files(std::move(answers));
  CaptureStream capture_stream(files.stream_options(stream));
  Outcome outcome;
  {
    ScreenShooter shooter(capture_stream, sim.platform().screen, sim.platform().imaging, {.error_fd = files.err_fd()});
    outcome.name = shooter.capture(7, kEpisode, 0.25, 0.75, "before");
  }
  outcome.frames = read_frames(files.out());
  outcome.err = files.err();
  outcome.calls = sim.calls();
  return outcome;
}

TEST(ReducedSize, LongerEdgeBecomesTheLimitExactly) {
  struct Case {
    int64_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {2048, 1152, 2048, 1152}, {3024, 1964, 2048, 1330}, {1964, 3024, 1330, 2048},
      {2049, 1000, 2048, 999},  {2940, 1912, 2048, 1331}, {2215, 1000, 2048, 924},
      {1000, 1000, 1000, 1000}, {5000, 1, 2048, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reduced_size(c.w, c.h, 2048), (PixelSize{c.want_w, c.want_h})) << c.w << "x" << c.h;
  }
  // Scaling in floating point would give 2047 for many of these.
  for (int64_t side = 2049; side <= 8192; ++side) {
    ASSERT_EQ(reduced_size(side, side / 2, 2048).width, 2048) << side;
    ASSERT_EQ(reduced_size(side / 3, side, 2048).height, 2048) << side;
  }
}

TEST(ScreenShooter, EncodedPictureHasTheSizeItsMessageStates) {
  struct Case {
    int64_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {2048, 1152, 2048, 1152}, {3024, 1964, 2048, 1330}, {1964, 3024, 1330, 2048},
      {2049, 1000, 2048, 999},  {2940, 1912, 2048, 1331}, {2880, 1800, 2048, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Outcome got = shoot(one_display(c.w, c.h));
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0].message, (json::Value{{"type", "permit"}}));
    const Frame& frame = got.frames[1];
    EXPECT_EQ(frame.message, (json::Value{{"type", "frame"},
                                          {"sessionId", kEpisode},
                                          {"seq", 7},
                                          {"kind", "before"},
                                          {"width", c.want_w},
                                          {"height", c.want_h},
                                          {"cursor", {0.25, 0.75}},
                                          {"targetBounds", nullptr}}));
    auto jpeg = decode(frame.payload);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, c.want_w);
    EXPECT_EQ(jpeg->height, c.want_h);
    EXPECT_EQ(got.name, "frames/7-full.jpg");
    EXPECT_EQ(got.err, "");
  }
}

TEST(ScreenShooter, PictureIsOfTheFirstDisplayWithThePointerDrawnIn) {
  sim::Scenario s = one_display(1440, 900);
  s.displays.push_back(sim::ScenarioDisplay{2, 1920, 1080, {0xff, 0xff, 0xff}});
  s.screens = {platform::Rect{{0, 0}, {1440, 900}}};
  s.pointer = platform::Point{200, 100};
  Outcome got = shoot(s);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[1].message["width"], 1440);
  EXPECT_EQ(got.calls, (std::vector<std::string>{"capture 1 1440x900 cursor"}));
  auto jpeg = decode(got.frames[1].payload);
  ASSERT_TRUE(jpeg);
  auto pixel = [&](int x, int y) { return jpeg->rgb[(static_cast<size_t>(y) * jpeg->width + x) * 3]; };
  EXPECT_NEAR(pixel(50, 50), 0x4a, 8);   // the display's colour
  EXPECT_LT(pixel(206, 106), 0x30);      // inside the pointer mark
}

TEST(ScreenShooter, EveryFailureGivesOneLossAndTheTextOnlyForCaptureServiceFailures) {
  const std::string text = "スクリーンショット取得に失敗しました\n";
  struct Case {
    const char* name;
    void (*set)(sim::Scenario&);
    std::string type;  // the one message after the permit
    std::string err;
    std::optional<int64_t> width = std::nullopt;
  };
  const Case cases[] = {
      {"content cannot be read", [](sim::Scenario& s) { s.screenshot.content_fails.always = true; }, "loss", text},
      // Without screen recording the content cannot be read, however the parent answered the permit.
      {"screen recording denied",
       [](sim::Scenario& s) {
         s.permissions = sim::ScenarioPermissions{sim::PermissionState::granted, sim::PermissionState::denied};
       },
       "loss", text},
      {"screen recording undetermined",
       [](sim::Scenario& s) {
         s.permissions = sim::ScenarioPermissions{sim::PermissionState::granted, sim::PermissionState::undetermined};
       },
       "loss", text},
      {"no display", [](sim::Scenario& s) { s.displays.clear(); }, "loss", ""},
      {"display cannot be captured", [](sim::Scenario& s) { s.screenshot.capture_fails.always = true; }, "loss", text},
      {"reduction fails", [](sim::Scenario& s) { s.screenshot.redraw_fails.always = true; }, "frame", "", 3024},
      {"encoder cannot be created", [](sim::Scenario& s) { s.screenshot.encoder_create_fails.always = true; }, "loss",
       ""},
      {"encoder cannot be finished", [](sim::Scenario& s) { s.screenshot.encode_fails.always = true; }, "loss", ""},
      {"success", [](sim::Scenario&) {}, "frame", "", 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Scenario s = one_display(3024, 1964);
    c.set(s);
    Outcome got = shoot(s);
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[1].message["type"], c.type);
    EXPECT_EQ(got.frames[1].message["sessionId"], kEpisode);
    EXPECT_EQ(got.err, c.err);
    if (c.type == "loss") {
      EXPECT_EQ(got.frames[1].payload, "");
      EXPECT_EQ(got.name, std::nullopt);
    } else {
      EXPECT_EQ(got.frames[1].message["width"], *c.width);
      EXPECT_EQ(got.name, "frames/7-full.jpg");
    }
  }
}

// An encoder whose JPEG has a chosen length, to meet the parent's payload limit.
class SizedEncoder final : public platform::Imaging {
 public:
  explicit SizedEncoder(size_t length) : length_(length) {}
  std::optional<platform::Image> redraw(const platform::Image& image, int64_t, int64_t) override { return image; }
  ordovane::Result<std::string> encode_jpeg(const platform::Image&, double) override {
    return std::string(length_, '\xff');
  }

 private:
  size_t length_;
};

TEST(ScreenShooter, PictureAboveTheParentsPayloadLimitIsLost) {
  for (size_t length : {size_t{framing::kMaxPayloadLength}, size_t{framing::kMaxPayloadLength} + 1}) {
    SCOPED_TRACE(length);
    const bool fits = length == framing::kMaxPayloadLength;
    sim::SimPlatform sim(one_display(64, 48), std::nullopt);
    StreamFiles files("\x01");
    CaptureStream stream(files.stream_options());
    SizedEncoder encoder(length);
    std::optional<std::string> name;
    {
      ScreenShooter shooter(stream, sim.platform().screen, encoder, {.error_fd = files.err_fd()});
      name = shooter.capture(3, kEpisode, 0, 0);
    }
    auto frames = read_frames(files.out());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].message["type"], fits ? "frame" : "loss");
    EXPECT_EQ(frames[1].payload.size(), fits ? length : 0u);
    EXPECT_EQ(name, fits ? std::optional<std::string>("frames/3-full.jpg") : std::nullopt);
    EXPECT_EQ(files.err(), "");
  }
}

TEST(ScreenShooter, ScenarioKnobsStrikeTheListedAttempts) {
  auto scenario = sim::parse_scenario(R"({"displays": [{"width": 320, "height": 200}],
                                          "screenshot": {"encoderCreateFails": [2], "delayMs": 0}})");
  ASSERT_TRUE(scenario) << scenario.error();
  sim::SimPlatform sim(std::move(*scenario), std::nullopt);
  StreamFiles files("\x01\x01\x01");
  CaptureStream stream(files.stream_options());
  ScreenShooter shooter(stream, sim.platform().screen, sim.platform().imaging, {.error_fd = files.err_fd()});
  EXPECT_EQ(shooter.capture(0, kEpisode, 0, 0), "frames/0-full.jpg");
  EXPECT_EQ(shooter.capture(1, kEpisode, 0, 0), std::nullopt);
  EXPECT_EQ(shooter.capture(2, kEpisode, 0, 0), "frames/2-full.jpg");
  auto frames = read_frames(files.out());
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[3].message["type"], "loss");
  EXPECT_EQ(files.err(), "");

  EXPECT_FALSE(sim::parse_scenario(R"({"screenshot": {"delayMs": -1}})"));
}

TEST(ScreenShooter, RefusedOrUnaskedPermitTakesNoPicture) {
  struct Case {
    const char* name;
    std::string answers;
    bool stream;
    size_t frames;  // only the permit question, or nothing at all
  };
  const Case cases[] = {
      {"refused", std::string(1, '\0'), true, 1},
      {"other byte", "\x02", true, 1},
      {"end of input", "", true, 1},
      {"no --stream", "\x01", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = shoot(one_display(2880, 1800), c.answers, c.stream);
    EXPECT_EQ(got.name, std::nullopt);
    ASSERT_EQ(got.frames.size(), c.frames);
    if (c.frames == 1) {
      EXPECT_EQ(got.frames[0].message["type"], "permit");
    }
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.calls.empty());
  }
}

// A capture service that answers only when the test lets it.
class HeldScreen final : public platform::ScreenCapture {
 public:
  ordovane::Result<std::vector<platform::Display>> displays() override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::vector<platform::Display>{{1, 64, 48}};
  }
  ordovane::Result<platform::Image> capture(const platform::Display&, int64_t w, int64_t h, bool) override {
    return platform::Image{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h * 4), 0x80)};
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

TEST(ScreenShooter, CaptureThatOutlastsTheWaitIsLostAndItsLatePictureWritesNothing) {
  sim::SimPlatform sim(one_display(64, 48), std::nullopt);
  StreamFiles files("\x01\x01");
  CaptureStream stream(files.stream_options());
  HeldScreen screen;
  {
    ScreenShooter shooter(stream, screen, sim.platform().imaging,
                          {.error_fd = files.err_fd(), .wait_limit = std::chrono::milliseconds(20)});
    EXPECT_EQ(shooter.capture(1, kEpisode, 0.5, 0.5), std::nullopt);
    screen.wait_entered();
    // The worker is still inside the first capture: the next one is lost at once.
    EXPECT_EQ(shooter.capture(2, kEpisode, 0.5, 0.5), std::nullopt);
    screen.release();
  }  // joins the worker, which has finished the late picture by then
  auto frames = read_frames(files.out());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].message["type"], "permit");
  EXPECT_EQ(frames[1].message, (json::Value{{"type", "loss"}, {"sessionId", kEpisode}}));
  EXPECT_EQ(frames[2].message["type"], "permit");
  EXPECT_EQ(frames[3].message["type"], "loss");
  EXPECT_EQ(files.err(), "スクリーンショット取得に失敗しました\nスクリーンショット取得に失敗しました\n");
}

TEST(ScreenShooter, AnInterruptEndsTheWaitAtOnceAndLeavingDoesNotWaitForTheStuckCapture) {
  // Never released: the worker stays inside this capture for the rest of the process.
  static HeldScreen* const screen = new HeldScreen;
  sim::SimPlatform sim(one_display(64, 48), std::nullopt);
  StreamFiles files("\x01\x01");
  CaptureStream stream(files.stream_options());
  {
    // Only the interrupt can end this wait.
    ScreenShooter shooter(stream, *screen, sim.platform().imaging,
                          {.error_fd = files.err_fd(), .wait_limit = std::chrono::hours(1)});
    std::thread signal([&screen = *screen, interrupt = shooter.interrupter()] {
      screen.wait_entered();
      interrupt();
    });
    EXPECT_EQ(shooter.capture(1, kEpisode, 0.5, 0.5), std::nullopt);
    signal.join();
    // Leaving: no picture is started any more.
    EXPECT_EQ(shooter.capture(2, kEpisode, 0.5, 0.5), std::nullopt);
  }  // lets the stuck worker go
  auto frames = read_frames(files.out());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].message["type"], "permit");
  EXPECT_EQ(frames[1].message, (json::Value{{"type", "loss"}, {"sessionId", kEpisode}}));
  EXPECT_EQ(frames[2].message["type"], "permit");
  EXPECT_EQ(frames[3].message["type"], "loss");
  EXPECT_EQ(files.err(), "スクリーンショット取得に失敗しました\nスクリーンショット取得に失敗しました\n");
}

TEST(ScreenShooter, WorkerServesOneCaptureAfterAnother) {
  sim::SimPlatform sim(one_display(640, 400), std::nullopt);
  StreamFiles files("\x01\x01\x01");
  CaptureStream stream(files.stream_options());
  ScreenShooter shooter(stream, sim.platform().screen, sim.platform().imaging, {.error_fd = files.err_fd()});
  for (int64_t seq : {0, 1, 2}) EXPECT_EQ(shooter.capture(seq, kEpisode, 0, 0, "after"), frame_name(seq));
  auto frames = read_frames(files.out());
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[5].message["seq"], 2);
  EXPECT_EQ(frames[5].message["kind"], "after");
}

TEST(SelfTest, PrintsItsLineAfterThePictureItWasAllowed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answers;
    size_t frames;
    std::string line;
  };
  const Case cases[] = {
      {"no --stream", {"vistrel", "--selftest-ocr"}, "\x01", 0, "full=nil textLines=-1 center=nil\n"},
      {"refused", {"vistrel", "--selftest-ocr", "--stream"}, std::string(1, '\0'), 1,
       "full=nil textLines=-1 center=nil\n"},
      {"allowed", {"vistrel", "--stream", "--selftest-ocr"}, "\x01", 2,
       "full=frames/0-full.jpg textLines=-1 center=nil\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimPlatform sim(one_display(2880, 1800), std::nullopt);
    StreamFiles files(c.answers);
    EXPECT_EQ(vistrel_main(c.args, sim.platform(), files.streams()), 0);
    std::string rest;
    auto frames = read_frames(files.out(), c.frames, &rest);
    ASSERT_EQ(frames.size(), c.frames);
    EXPECT_EQ(rest, c.line);
    if (c.frames == 2) {
      EXPECT_EQ(frames[1].message["type"], "frame");
      EXPECT_EQ(frames[1].message["sessionId"], "selftest");
      EXPECT_EQ(frames[1].message["seq"], 0);
      EXPECT_EQ(frames[1].message["kind"], "after");
      EXPECT_EQ(frames[1].message["cursor"], (json::Value{0.5, 0.5}));
    }
    if (c.frames < 2) {
      EXPECT_TRUE(sim.calls().empty());
    }
  }
}

}  // namespace
}  // namespace vistrel
