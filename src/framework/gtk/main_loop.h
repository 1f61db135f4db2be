// The framework's main loop over GLib's default main context, which GTK, WebKit and the tray use:
// work posted from any thread runs there in the order posted.
//
// Threads: the thread that builds the loop is the main thread (the one that initialised GTK);
// `post` and `on_main_thread` from any thread, everything else from the main thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/core/ports.h"

typedef struct _GMainLoop GMainLoop;

namespace ordovane::framework::gtk {

class GlibLoop final : public MainLoop {
 public:
  GlibLoop();
  ~GlibLoop() override;
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  void post(std::function<void()> work) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  void run() override;
  // Posted work that has not run when the loop ends is dropped, as is work posted afterwards.
  void quit() override;

  // Dispatches GLib events (display, web view, posted work) until `done()` holds; false when
  // `limit` passed first. For code that must wait on the main thread without blocking the
  // display: tests, and start-up before `run`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  struct Queue {
    std::mutex mutex;  // leaf lock
    std::deque<std::function<void()>> work;
    unsigned source = 0;  // the pending idle source, if any
    bool ended = false;
  };
  static int dispatch(void* queue);
  void end_queue();

  std::thread::id main_;
  std::unique_ptr<Queue> queue_;
  GMainLoop* loop_;
  bool quit_asked_ = false;  // main thread
};

}  // namespace ordovane::framework::gtk
