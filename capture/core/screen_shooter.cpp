#include "capture/core/screen_shooter.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "capture/core/io.h"
#include "common/guard.h"

namespace vistrel {

// One picture, shared by the caller (who waits for `signalled`) and the worker (who fills `result`).
struct ScreenShooter::Job {
  int64_t seq = 0;
  std::string episode_id;
  std::string kind;
  double cursor_x = 0;
  double cursor_y = 0;

  std::mutex mutex;
  std::condition_variable done;
  bool signalled = false;  // guarded by mutex: the caller may return
  bool interrupted = false;  // guarded by mutex: the program is leaving; the caller stops waiting
  bool abandoned = false;  // guarded by mutex: the caller stopped waiting; nothing more is written
  bool answered = false;   // guarded by mutex: the job's one "frame" or "loss" went out (or was given up)
  std::optional<std::string> result;  // guarded by mutex
};

namespace {

// Signals the waiting caller when the worker leaves a job, whatever way it leaves.
class SignalOnExit {
 public:
  explicit SignalOnExit(std::mutex& mutex, std::condition_variable& done, bool& signalled)
      : mutex_(mutex), done_(done), signalled_(signalled) {}
  ~SignalOnExit() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    done_.notify_all();
  }
  SignalOnExit(const SignalOnExit&) = delete;
  SignalOnExit& operator=(const SignalOnExit&) = delete;

 private:
  std::mutex& mutex_;
  std::condition_variable& done_;
  bool& signalled_;
};

template <class T>
class ClearOnExit {
 public:
  ClearOnExit(std::mutex& mutex, std::shared_ptr<T>& slot) : mutex_(mutex), slot_(slot) {}
  ~ClearOnExit() {
    std::lock_guard lock(mutex_);
    slot_.reset();
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  std::mutex& mutex_;
  std::shared_ptr<T>& slot_;
};

}  // namespace

std::string frame_name(int64_t seq) { return fmt::format("frames/{}-full.jpg", seq); }

PixelSize reduced_size(int64_t width, int64_t height, int64_t limit) {
  const int64_t longest = std::max(width, height);
  if (longest <= limit || longest <= 0) return {width, height};
  auto scaled = [&](int64_t side) {
    return static_cast<int64_t>(static_cast<__int128>(side) * limit / longest);
  };
  return {scaled(width), scaled(height)};
}

platform::Image downscale(platform::Imaging& imaging, platform::Image image, int64_t limit) {
  const PixelSize size = reduced_size(image.width, image.height, limit);
  if (size == PixelSize{image.width, image.height}) return image;
  if (size.width <= 0 || size.height <= 0) return image;
  auto redrawn = imaging.redraw(image, size.width, size.height);
  if (!redrawn) return image;
  return std::move(*redrawn);
}

std::string selftest_line(const std::optional<std::string>& frame) {
  return fmt::format("full={} textLines=-1 center=nil\n", frame.value_or("nil"));
}

struct ScreenShooter::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Job> queued;   // guarded by mutex: the job the worker takes next
  std::shared_ptr<Job> current;  // guarded by mutex: the job the worker runs, until it returns
  std::shared_ptr<Job> waiting;  // guarded by mutex: the job the caller waits for
  bool stopping = false;         // guarded by mutex
  bool finished = false;         // guarded by mutex: the worker has left its loop
  bool interrupted = false;      // guarded by mutex: the program is leaving; no capture starts
};

ScreenShooter::ScreenShooter(CaptureStream& stream, platform::ScreenCapture& screen, platform::Imaging& imaging,
                             Options options)
    : stream_(stream), screen_(screen), imaging_(imaging), options_(options), queue_(std::make_shared<Queue>()) {}

ScreenShooter::~ScreenShooter() {
  if (!worker_.joinable()) return;
  bool finished = false;
  {
    std::unique_lock lock(queue_->mutex);
    queue_->stopping = true;
    queue_->wake.notify_all();
    auto done = [&] { return queue_->finished; };
    // Every capture that was not given up answered before its caller returned, so only a given-up
    // one can still be running, and no other starts now. That one may never return and must not
    // keep the program from ending: after a short grace its worker is let go, and it touches nothing
    // of this object again. An idle worker leaves at once, however slowly it is scheduled.
    if (queue_->current) {
      finished = queue_->wake.wait_for(lock, options_.leave_grace, done);
    } else {
      queue_->wake.wait(lock, done);
      finished = true;
    }
  }
  if (finished) {
    worker_.join();
  } else {
    worker_.detach();
  }
}

std::optional<std::string> ScreenShooter::capture(int64_t seq, std::string_view episode_id, double cursor_x,
                                                  double cursor_y, std::string_view kind) {
  if (!stream_.permitted()) return std::nullopt;

  auto job = std::make_shared<Job>();
  job->seq = seq;
  job->episode_id = std::string(episode_id);
  job->kind = std::string(kind);
  job->cursor_x = cursor_x;
  job->cursor_y = cursor_y;

  bool started = false;
  {
    std::lock_guard lock(queue_->mutex);
    // A worker still inside a capture that was given up cannot take another one, and a program that
    // is leaving starts none.
    if (!queue_->current && !queue_->queued && !queue_->stopping && !queue_->interrupted) {
      try {
        if (!worker_.joinable()) worker_ = std::thread(run_worker, this, queue_);
        queue_->queued = job;
        queue_->waiting = job;
        started = true;
      } catch (const std::exception&) {
        started = false;  // no thread could be made
      }
    }
  }
  if (!started) {
    stream_.send(loss_message(episode_id));
    (void)io::write_all(options_.error_fd, kScreenshotFailedText);
    return std::nullopt;
  }
  queue_->wake.notify_all();

  std::optional<std::string> result;
  bool lost = false;
  {
    std::unique_lock lock(job->mutex);
    job->done.wait_for(lock, options_.wait_limit, [&] { return job->signalled || job->interrupted; });
    // The worker's message went out just as the wait ended: that is the answer.
    if (job->signalled || job->answered) {
      result = job->result;
    } else {
      // Given up: the late picture writes nothing, and this one loss stands for it.
      job->abandoned = true;
      lost = true;
    }
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->waiting.reset();
  }
  if (lost) {
    stream_.send(loss_message(episode_id));
    (void)io::write_all(options_.error_fd, kScreenshotFailedText);
  }
  return result;
}

std::function<void()> ScreenShooter::interrupter() {
  return [queue = queue_] { interrupt(*queue); };
}

void ScreenShooter::interrupt(Queue& queue) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(queue.mutex);
    queue.interrupted = true;
    job = queue.waiting;
  }
  if (!job) return;
  {
    std::lock_guard lock(job->mutex);
    job->interrupted = true;
  }
  job->done.notify_all();
}

void ScreenShooter::run_worker(ScreenShooter* shooter, std::shared_ptr<Queue> queue) {
  ordovane::guard::log_throws("screenshot worker stopped", [&] { serve(shooter, *queue); });
  std::lock_guard lock(queue->mutex);
  queue->finished = true;
  queue->wake.notify_all();
}

void ScreenShooter::serve(ScreenShooter* shooter, Queue& queue) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(queue.mutex);
      queue.wake.wait(lock, [&] { return queue.stopping || queue.queued != nullptr; });
      if (queue.stopping) return;
      job = std::move(queue.queued);
      queue.current = job;
    }
    {
      SignalOnExit signal(job->mutex, job->done, job->signalled);
      // Left before the signal, so the caller's next capture finds the worker free.
      ClearOnExit clear(queue.mutex, queue.current);
      try {
        shooter->take_picture(*job);
      } catch (const std::exception& e) {
        shooter->fail_job(*job, false);
        shooter->report_exception(*job, e.what());
      } catch (...) {
        shooter->fail_job(*job, false);
        shooter->report_exception(*job, "unknown error");
      }
    }
    std::lock_guard lock(queue.mutex);
    if (queue.stopping) return;
  }
}

namespace {

bool given_up(std::mutex& mutex, const bool& abandoned) {
  std::lock_guard lock(mutex);
  return abandoned;
}

}  // namespace

// Once the caller has given up, this returns without touching the shooter again (see the destructor).
void ScreenShooter::take_picture(Job& job) {
  auto displays = screen_.displays();
  if (given_up(job.mutex, job.abandoned)) return;
  if (!displays) return fail_job(job, true);
  if (displays->empty()) return fail_job(job, false);
  const platform::Display display = displays->front();

  auto picture = screen_.capture(display, display.width, display.height, /*shows_cursor=*/true);
  if (given_up(job.mutex, job.abandoned)) return;
  if (!picture) return fail_job(job, true);

  platform::Image reduced = downscale(imaging_, std::move(*picture), kMaxPictureEdge);
  if (given_up(job.mutex, job.abandoned)) return;
  auto jpeg = imaging_.encode_jpeg(reduced, kJpegQuality);
  if (given_up(job.mutex, job.abandoned)) return;
  // The parent skips a payload above its limit and counts the picture lost; say so without sending it.
  if (!jpeg || jpeg->size() > ordovane::capture_framing::kMaxPayloadLength) return fail_job(job, false);

  deliver(job,
          frame_message(job.episode_id, job.seq, job.kind, reduced.width, reduced.height, job.cursor_x,
                        job.cursor_y),
          *jpeg, /*is_frame=*/true);
}

bool ScreenShooter::deliver(Job& job, const CaptureMessage& message, std::string_view payload, bool is_frame) {
  std::lock_guard lock(job.mutex);
  if (job.abandoned || job.answered) return false;
  job.answered = true;
  if (stream_.send(message, payload) && is_frame) job.result = frame_name(job.seq);
  return true;
}

void ScreenShooter::report_exception(Job& job, std::string_view what) {
  if (given_up(job.mutex, job.abandoned)) return;
  (void)io::write_all(options_.error_fd, fmt::format("screenshot task failed: {}\n", what));
}

void ScreenShooter::fail_job(Job& job, bool with_text) {
  if (deliver(job, loss_message(job.episode_id), {}, /*is_frame=*/false) && with_text) {
    (void)io::write_all(options_.error_fd, kScreenshotFailedText);
  }
}

}  // namespace vistrel
