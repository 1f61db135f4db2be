// A bounded channel between the producers of upload jobs and the upload workers: producers never
// wait (a full channel refuses the value and hands it back, so the caller can store it instead),
// consumers wait for the next value. The channel closes when its sending end is dropped; the
// upload service holds that end for the life of the process, so in the program it never closes.
// Thread-safe: any number of threads may send and receive at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ordovane::trace_transport {

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> values;  // guarded by mutex
  bool closed = false;   // guarded by mutex
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
// A channel that holds at most `capacity` values. REQUIRES: capacity > 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity);

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Puts `value` in without waiting. False when the channel already holds its capacity or is
  // closed; `value` is then left as it was.
  bool try_send(T& value) {
    {
      std::lock_guard held(state_->mutex);
      if (state_->closed || state_->values.size() >= state_->capacity) return false;
      state_->values.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // Values waiting to be received.
  size_t size() const {
    std::lock_guard held(state_->mutex);
    return state_->values.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard held(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // Waits for the next value, oldest first; nothing once the sending end is gone and every value
  // has been taken.
  std::optional<T> receive() {
    std::unique_lock held(state_->mutex);
    state_->ready.wait(held, [&] { return !state_->values.empty() || state_->closed; });
    if (state_->values.empty()) return std::nullopt;
    T value = std::move(state_->values.front());
    state_->values.pop_front();
    return value;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ordovane::trace_transport
