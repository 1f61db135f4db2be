// `LockedValue<T>`: a value that can only be reached with its own mutex held. The upload service
// keeps each of its locked fields in one, so no caller can touch a field without its lock, and the
// lock order is written once, at the field.
// Thread-safe by construction; `T` itself needs no locking of its own.
#pragma once

#include <mutex>
#include <utility>

namespace ordovane::trace_transport {

template <class T>
class LockedValue {
 public:
  // The value with the mutex held for as long as this handle lives.
  class Locked {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class LockedValue;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  LockedValue() = default;
  explicit LockedValue(T value) : value_(std::move(value)) {}
  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  [[nodiscard]] Locked lock() { return Locked(mutex_, value_); }

  // A copy taken with the mutex held only for the copy.
  T copy() const {
    std::lock_guard held(mutex_);
    return value_;
  }

  // Replaces the value with the mutex held only for the move.
  void replace(T value) {
    std::lock_guard held(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace ordovane::trace_transport
