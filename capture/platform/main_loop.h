// The capture program's main loop: it runs the tap's events, timers, delayed blocks and the SIGINT
// handler one at a time on the main thread. Every method is called on the main thread.
#pragma once

#include <chrono>
#include <functional>

namespace vistrel::platform {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // A repeating timer that first fires `interval` after this call; it lives as long as the loop.
  virtual void add_repeating_timer(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  // Runs `block` once on the main loop `delay` from now; blocks still waiting when the loop ends
  // never run.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> block) = 0;
  // From now on SIGINT reaches the program only as a call of `handler` on the main loop. Until
  // this is called SIGINT keeps its default disposition and ends the process at once.
  // `on_arrival` (may be empty) is called as soon as the signal arrives, on a thread of the
  // platform's own and never inside the signal handler, while `handler` waits for its turn on the
  // main loop: it lets a wait that holds the main loop up end at once. It must be safe from any
  // thread and must stay callable as long as the loop exists.
  virtual void install_sigint_handler(std::function<void()> handler, std::function<void()> on_arrival) = 0;
  // Runs until `stop` is called from a callback, or until the platform ends the loop by itself.
  virtual void run() = 0;
  virtual void stop() = 0;
};

}  // namespace vistrel::platform
