#include "common/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace ordovane::fd {

void Fd::reset(int fd) noexcept {
  // The descriptor is gone after close even when it reports EINTR; retrying could close another
  // thread's new descriptor of the same number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot create a pipe: {}", os_error(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> open_null() {
  Fd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return fail(fmt::format("cannot open /dev/null: {}", os_error(errno)));
  return fd;
}

Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(fmt::format("cannot make a descriptor non-blocking: {}", os_error(errno)));
  }
  return {};
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace ordovane::fd
