#include "framework/gtk/main_loop.h"

#include <glib.h>

#include <exception>

#include "common/guard.h"

namespace ordovane::framework::gtk {

GlibLoop::GlibLoop() : main_(std::this_thread::get_id()), queue_(std::make_unique<Queue>()), loop_(g_main_loop_new(nullptr, FALSE)) {}

GlibLoop::~GlibLoop() {
  end_queue();
  guint pending = 0;
  {
    std::lock_guard lock(queue_->mutex);
    pending = queue_->source;
    queue_->source = 0;
  }
  if (pending != 0) g_source_remove(pending);
  g_main_loop_unref(loop_);
}

void GlibLoop::end_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->ended = true;
    dropped.swap(queue_->work);
  }
  // Dropped outside the lock: a dropped reply answers its call, which posts again.
}

void GlibLoop::post(std::function<void()> work) {
  std::unique_lock lock(queue_->mutex);
  if (queue_->ended) {
    lock.unlock();
    return;  // `work` goes here, outside the lock
  }
  queue_->work.push_back(std::move(work));
  if (queue_->source != 0) return;
  // One idle source drains what is queued when it runs; GLib's idle sources may be added from any
  // thread and wake the main context. It is handed the queue's address only: the queue lives
  // until the loop object goes, which removes a source still pending.
  queue_->source = g_idle_add_full(G_PRIORITY_DEFAULT, &GlibLoop::dispatch, queue_.get(), nullptr);
}

int GlibLoop::dispatch(void* data) {
  Queue& queue = *static_cast<Queue*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    queue.source = 0;
    if (queue.ended) return G_SOURCE_REMOVE;
    batch.swap(queue.work);
  }
  // Work posted while this batch runs goes to the next dispatch, so a task that posts itself again
  // never starves the display.
  for (auto& work : batch) {
    {
      std::lock_guard lock(queue.mutex);
      if (queue.ended) return G_SOURCE_REMOVE;
    }
    guard::log_throws("main-thread work failed", work);
  }
  return G_SOURCE_REMOVE;
}

void GlibLoop::run() {
  if (quit_asked_) return;
  g_main_loop_run(loop_);
}

void GlibLoop::quit() {
  quit_asked_ = true;
  end_queue();
  g_main_loop_quit(loop_);
}

bool GlibLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  const guint timer = g_timeout_add_full(G_PRIORITY_HIGH, static_cast<guint>(limit.count()),
                                         [](void* flag) {
                                           *static_cast<bool*>(flag) = true;
                                           return G_SOURCE_REMOVE;
                                         },
                                         &expired, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

}  // namespace ordovane::framework::gtk
