// The screenshot taker: one picture of the first listed display, pointer drawn in, reduced to a
// longer edge of at most 2048 pixels, encoded as JPEG and sent as the payload of a "frame" message.
// Each picture asks its own permit first; a refused one is not taken, a failed one is reported with
// a "loss" message. Nothing is written to disk: the caller gets only the picture's name.
//
// One ScreenShooter per process, owned by `vistrel_main`. `capture` is called on the main thread
// and blocks while the picture is taken on the shooter's one worker thread; the worker takes the
// stream lock only around its one "frame" or "loss" write. The wait is bounded: a capture that has
// not finished after the limit, or when the program is told to leave (SIGINT, through
// `interrupter`), is reported lost, and whatever it produces later is thrown away. The parent
// allows 8 s from SIGINT to the last message, so neither a hung capture nor its worker may hold
// the program's end up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "capture/core/capture_stream.h"
#include "capture/platform/screen.h"

namespace vistrel {

inline constexpr int64_t kMaxPictureEdge = 2048;
inline constexpr double kJpegQuality = 0.85;
inline constexpr std::chrono::milliseconds kCaptureWaitLimit{10'000};
// How long leaving waits for a worker still inside a capture that was given up.
inline constexpr std::chrono::milliseconds kLeaveGrace{500};
inline constexpr std::string_view kScreenshotFailedText = "スクリーンショット取得に失敗しました\n";

struct PixelSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// "frames/{seq}-full.jpg": the name the action records use; no file of that name exists.
std::string frame_name(int64_t seq);

// The size a `width` × `height` picture is reduced to so that its longer edge is at most `limit`:
// unchanged when it already fits, else each side × limit / longer edge, truncated. Exact integer
// arithmetic: scaling in floating point lands one short of the limit for many sizes.
PixelSize reduced_size(int64_t width, int64_t height, int64_t limit);

// `image` redrawn at `reduced_size`; the image itself when it fits or when redrawing fails (a side
// that would become 0 cannot be drawn).
platform::Image downscale(platform::Imaging& imaging, platform::Image image, int64_t limit);

// The self-test's one result line: "full={name or nil} textLines=-1 center=nil\n".
std::string selftest_line(const std::optional<std::string>& frame);

class ScreenShooter {
 public:
  struct Options {
    int error_fd = 2;  // the status text of a failed capture
    std::chrono::milliseconds wait_limit = kCaptureWaitLimit;
    std::chrono::milliseconds leave_grace = kLeaveGrace;
  };

  ScreenShooter(CaptureStream& stream, platform::ScreenCapture& screen, platform::Imaging& imaging,
                Options options);
  // Joins the worker. One still inside a given-up capture after `leave_grace` is left to the
  // process's end.
  ~ScreenShooter();
  ScreenShooter(const ScreenShooter&) = delete;
  ScreenShooter& operator=(const ScreenShooter&) = delete;

  // Asks the permit, then takes and sends one picture; its frame name when a "frame" message was
  // written, else none. `cursor_x`, `cursor_y` are the pointer as fractions of the screen; `kind`
  // is "before" or "after". Blocks until the picture is sent, has failed or the wait limit passed.
  std::optional<std::string> capture(int64_t seq, std::string_view episode_id, double cursor_x, double cursor_y,
                                     std::string_view kind = "before");

  // A call that ends the capture being waited for at once, as lost, and makes every later one lost
  // without taking a picture: the program is leaving. Safe from any thread, also after this object
  // is gone; never from a signal handler.
  std::function<void()> interrupter();

 private:
  struct Job;
  struct Queue;
  static void run_worker(ScreenShooter* shooter, std::shared_ptr<Queue> queue);
  static void interrupt(Queue& queue);
  static void serve(ScreenShooter* shooter, Queue& queue);
  void take_picture(Job& job);
  // Writes the job's one message unless the caller gave it up; false when it had been given up or
  // answered already. REQUIRES: the job's mutex is not held.
  bool deliver(Job& job, const CaptureMessage& message, std::string_view payload, bool is_frame);
  void fail_job(Job& job, bool with_text);
  void report_exception(Job& job, std::string_view what);

  CaptureStream& stream_;
  platform::ScreenCapture& screen_;
  platform::Imaging& imaging_;
  const Options options_;

  // Shared with the worker, so that a worker left stuck in a given-up capture outlives this object
  // safely. Lock order: the queue's mutex, then a job's mutex, then the stream lock.
  std::shared_ptr<Queue> queue_;
  std::thread worker_;  // started with the first capture; main thread only
};

}  // namespace vistrel
