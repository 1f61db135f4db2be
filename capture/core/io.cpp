#include "capture/core/io.h"

#include <unistd.h>

#include <cerrno>

namespace vistrel::io {

WriteOutcome write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EPIPE ? WriteOutcome::broken_pipe : WriteOutcome::failed;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return WriteOutcome::written;
}

std::optional<uint8_t> read_byte(int fd) noexcept {
  while (true) {
    uint8_t byte = 0;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace vistrel::io
