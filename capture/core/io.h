// Raw reads and writes on the capture program's standard descriptors: no buffering of our own,
// partial writes and interruptions retried. Safe from any thread; callers serialise their frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vistrel::io {

enum class WriteOutcome {
  written,
  broken_pipe,  // the reading end is gone (EPIPE)
  failed,       // any other error; the rest of the text is not written
};

// Writes all of `data`, looping on partial writes and EINTR.
WriteOutcome write_all(int fd, std::string_view data) noexcept;

// Reads one byte, blocking; none at end of input or on an error.
std::optional<uint8_t> read_byte(int fd) noexcept;

}  // namespace vistrel::io
