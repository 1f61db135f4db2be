#include "capture/platform/linux/sim_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/guard.h"
#include "common/log.h"

namespace vistrel::sim {
namespace {

// The write ends of the loop's two self-pipes; the signal handler may touch nothing else.
volatile sig_atomic_t g_signal_fd = -1;
volatile sig_atomic_t g_arrival_fd = -1;

void on_sigint(int) {
  const int saved = errno;
  const char byte = 1;
  for (const int fd : {static_cast<int>(g_signal_fd), static_cast<int>(g_arrival_fd)}) {
    if (fd >= 0) (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

void close_pipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

bool SimEvents::create_tap(uint64_t mask, std::function<void(const platform::InputEvent&)> callback) {
  if (world_.scenario().event_tap_fails) return false;
  mask_ = mask;
  tap_ = std::move(callback);
  return true;
}

void SimEvents::add_key_down_monitor(std::function<void(const platform::InputEvent&)> handler) {
  monitors_.push_back(std::move(handler));
}

void SimEvents::deliver(const platform::InputEvent& event) {
  if (tap_ && event.type >= 0 && event.type < 64 && (mask_ & (1ull << event.type)) != 0) tap_(event);
  if (event.type == platform::kKeyDown) {
    for (const auto& monitor : monitors_) monitor(event);
  }
}

SimMainLoop::SimMainLoop(World& world, SimEvents& events) : world_(world), events_(events) {
  for (const auto& item : world_.scenario().timeline) {
    schedule(item.at_ms, 0, [this, action = item.action] { apply(action); });
  }
}

SimMainLoop::~SimMainLoop() {
  if (signal_pipe_[0] < 0 && arrival_pipe_[0] < 0) return;
  ::signal(SIGINT, SIG_DFL);
  g_signal_fd = -1;
  g_arrival_fd = -1;
  // The watcher ends at the end of its pipe.
  if (arrival_pipe_[1] >= 0) ::close(arrival_pipe_[1]);
  arrival_pipe_[1] = -1;
  if (watcher_.joinable()) watcher_.join();
  close_pipe(arrival_pipe_);
  close_pipe(signal_pipe_);
}

void SimMainLoop::schedule(int64_t due_ms, int64_t interval_ms, std::function<void()> run) {
  entries_.push_back(Entry{due_ms, next_order_++, interval_ms, std::move(run)});
}

void SimMainLoop::add_repeating_timer(std::chrono::milliseconds interval, std::function<void()> tick) {
  const int64_t ms = std::max<int64_t>(interval.count(), 1);
  schedule(world_.elapsed_ms() + ms, ms, std::move(tick));
}

void SimMainLoop::run_after(std::chrono::milliseconds delay, std::function<void()> block) {
  schedule(world_.elapsed_ms() + std::max<int64_t>(delay.count(), 0), 0, std::move(block));
}

void SimMainLoop::install_sigint_handler(std::function<void()> handler, std::function<void()> on_arrival) {
  sigint_handler_ = std::move(handler);
  {
    std::lock_guard lock(arrival_mutex_);
    on_arrival_ = std::move(on_arrival);
  }
  if (signal_pipe_[0] >= 0) return;
  if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ordovane::log::linef("cannot route SIGINT to the main loop: {}", std::strerror(errno));
    signal_pipe_[0] = signal_pipe_[1] = -1;
    return;
  }
  // The watcher blocks on its pipe, so only the write end is non-blocking: a signal handler never
  // waits on a full pipe.
  if (::pipe2(arrival_pipe_, O_CLOEXEC) != 0 || ::fcntl(arrival_pipe_[1], F_SETFL, O_NONBLOCK) != 0) {
    ordovane::log::linef("cannot watch for SIGINT: {}", std::strerror(errno));
    close_pipe(arrival_pipe_);
  } else {
    try {
      watcher_ = std::thread([this] { watch(); });
      g_arrival_fd = arrival_pipe_[1];
    } catch (const std::exception& e) {
      ordovane::log::linef("cannot watch for SIGINT: {}", e.what());
      close_pipe(arrival_pipe_);
    }
  }
  g_signal_fd = signal_pipe_[1];
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  // A blocked signal mask survives exec; a parent that blocked SIGINT must not keep it from us.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool SimMainLoop::take_sigint(int timeout_ms) {
  if (signal_pipe_[0] < 0) {
    if (timeout_ms != 0) ::poll(nullptr, 0, timeout_ms);
    return false;
  }
  pollfd wait{signal_pipe_[0], POLLIN, 0};
  if (::poll(&wait, 1, timeout_ms) <= 0) return false;
  char drain[64];
  bool got = false;
  while (::read(signal_pipe_[0], drain, sizeof drain) > 0) got = true;
  if (got && sigint_handler_) sigint_handler_();
  return got;
}

void SimMainLoop::watch() {
  while (true) {
    char byte = 0;
    const ssize_t n = ::read(arrival_pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ordovane::guard::log_throws("SIGINT arrival call failed", [&] {
      std::lock_guard lock(arrival_mutex_);
      if (on_arrival_) on_arrival_();
    });
  }
}

void SimMainLoop::apply(const Action& action) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, SetFront>) {
          world_.set_front(a.pid);
        } else if constexpr (std::is_same_v<T, MovePointer>) {
          world_.set_pointer(a.to);
        } else if constexpr (std::is_same_v<T, Input>) {
          events_.deliver(a.event);
        } else if constexpr (std::is_same_v<T, PasteboardChange>) {
          world_.change_pasteboard(a.text);
        } else if constexpr (std::is_same_v<T, ClockChange>) {
          if (a.set_ms) world_.set_clock(*a.set_ms);
          else world_.shift_clock(a.shift_ms);
        } else if constexpr (std::is_same_v<T, SetAttribute>) {
          world_.set_attribute(a.element, a.name, a.value);
        } else if constexpr (std::is_same_v<T, Sigint>) {
          // The real signal, so that it takes the path a signal from the parent takes.
          ::raise(SIGINT);
        }
      },
      action);
}

void SimMainLoop::stop() { stopped_ = true; }

void SimMainLoop::run() {
  stopped_ = false;
  const Scenario& scenario = world_.scenario();
  const bool virtual_time = scenario.time == TimeMode::virtual_time;
  const int64_t end_ms = scenario.end_ms();
  while (!stopped_) {
    if (take_sigint(0)) continue;
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.order < b.order;
    });
    const bool have = next != entries_.end();
    if (virtual_time) {
      if (!have || next->due_ms > end_ms) {
        world_.set_virtual_elapsed(std::max(world_.elapsed_ms(), end_ms));
        if (scenario.at_end == AtEnd::exit) return;
        take_sigint(-1);  // time stands still until a real SIGINT
        continue;
      }
      world_.set_virtual_elapsed(std::max(world_.elapsed_ms(), next->due_ms));
    } else {
      const int64_t now = world_.elapsed_ms();
      const bool exits = scenario.at_end == AtEnd::exit;
      if (exits && now >= end_ms && (!have || next->due_ms > end_ms)) return;
      int64_t wake = have ? next->due_ms : INT64_MAX;
      if (exits) wake = std::min(wake, end_ms);
      if (wake > now) {
        take_sigint(wake == INT64_MAX ? -1 : static_cast<int>(std::min<int64_t>(wake - now, INT_MAX)));
        continue;
      }
      if (!have) continue;
    }
    std::function<void()> run;
    if (next->interval_ms > 0) {
      run = next->run;
      next->due_ms += next->interval_ms;
      // Like the system's timers, a late timer skips the fires it missed rather than bunching them.
      if (!virtual_time) {
        const int64_t now = world_.elapsed_ms();
        while (next->due_ms <= now) next->due_ms += next->interval_ms;
      }
      next->order = next_order_++;
    } else {
      run = std::move(next->run);
      entries_.erase(next);
    }
    run();
  }
}

}  // namespace vistrel::sim
