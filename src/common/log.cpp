#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ordovane::log {

void line(std::string_view text) noexcept {
  try {
    std::string buffer;
    buffer.reserve(text.size() + 1);
    buffer.append(text);
    buffer.push_back('\n');
    const char* p = buffer.data();
    size_t left = buffer.size();
    // A single write for any sane line; the loop only covers interrupted or partial writes.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  } catch (...) {
  }
}

}  // namespace ordovane::log
