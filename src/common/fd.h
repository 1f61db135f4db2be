// Owned file descriptors for both programs: the child-process runner's pipes, the capture stream's
// ends, the stand-ins' files. Every descriptor made here is close-on-exec, so no child started on
// another thread inherits it. An `Fd` is owned by one thread at a time; hand it over by moving it.
#pragma once

#include <string>

#include "common/result.h"

namespace ordovane::fd {

// Owns one descriptor and closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe with both ends close-on-exec.
Result<Pipe> make_pipe();

// The null device, open for reading and writing, close-on-exec.
Result<Fd> open_null();

// Switches O_NONBLOCK on.
Result<void> set_nonblocking(int fd);

// "{strerror} (os error {n})": how the operating system's description of `err` is worded everywhere.
std::string os_error(int err);

}  // namespace ordovane::fd
