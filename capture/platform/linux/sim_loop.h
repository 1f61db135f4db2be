// The stand-in's main loop and input. The loop runs the scenario's timeline together with the
// timers and delayed blocks the program sets, in order of their due time (ties in the order they
// were set, timeline first). In virtual time it jumps to the next due item without sleeping; in
// real time it waits for it. Permit questions still block on the real pipes either way.
//
// SIGINT: `install_sigint_handler` routes the signal through a self-pipe (any thread may take the
// signal; the handler only writes one byte), and the loop calls the program's handler between
// items. A second self-pipe wakes the loop's own watcher thread, which makes the arrival call at
// once, while the main thread may still be held up inside an item. A timeline "sigint" raises the
// real signal, so without a handler it ends the process as the default disposition does.
//
// At the end of the timeline: "exit" makes `run` return; "wait" stops time (virtual) or keeps the
// timers running (real) until a real SIGINT arrives.
//
// Main thread only, except the signal handler and the watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/platform/events.h"
#include "capture/platform/main_loop.h"
#include "capture/platform/linux/world.h"

namespace vistrel::sim {

class SimEvents final : public platform::EventSource {
 public:
  explicit SimEvents(World& world) : world_(world) {}
  bool create_tap(uint64_t mask, std::function<void(const platform::InputEvent&)> callback) override;
  void add_key_down_monitor(std::function<void(const platform::InputEvent&)> handler) override;

  // Hands one event to the tap (when its type is in the mask) and, for a key down, to every monitor.
  void deliver(const platform::InputEvent& event);

 private:
  World& world_;
  uint64_t mask_ = 0;
  std::function<void(const platform::InputEvent&)> tap_;
  std::vector<std::function<void(const platform::InputEvent&)>> monitors_;
};

class SimMainLoop final : public platform::MainLoop {
 public:
  SimMainLoop(World& world, SimEvents& events);
  ~SimMainLoop() override;
  SimMainLoop(const SimMainLoop&) = delete;
  SimMainLoop& operator=(const SimMainLoop&) = delete;

  void add_repeating_timer(std::chrono::milliseconds interval, std::function<void()> tick) override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> block) override;
  void install_sigint_handler(std::function<void()> handler, std::function<void()> on_arrival) override;
  void run() override;
  void stop() override;

 private:
  struct Entry {
    int64_t due_ms = 0;
    uint64_t order = 0;
    int64_t interval_ms = 0;  // repeating timers only
    std::function<void()> run;
  };

  void schedule(int64_t due_ms, int64_t interval_ms, std::function<void()> run);
  void apply(const Action& action);
  // Runs the SIGINT handler when a signal has come; waits up to `timeout_ms` for one (-1: forever).
  bool take_sigint(int timeout_ms);
  // The watcher's body: one arrival call per signal, until its pipe is closed.
  void watch();

  World& world_;
  SimEvents& events_;
  std::vector<Entry> entries_;
  uint64_t next_order_ = 0;
  std::function<void()> sigint_handler_;
  int signal_pipe_[2] = {-1, -1};
  int arrival_pipe_[2] = {-1, -1};
  std::mutex arrival_mutex_;  // a leaf lock
  std::function<void()> on_arrival_;  // guarded by arrival_mutex_
  std::thread watcher_;
  bool stopped_ = false;
};

}  // namespace vistrel::sim
