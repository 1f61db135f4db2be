#include "trace/capture_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>

#include "common/capture_framing.h"
#include "common/guard.h"
#include "common/process.h"
#include "trace/capture_intake.h"

namespace ordovane::trace_transport {
namespace {

namespace framing = capture_framing;

constexpr int kPipeBytes = 1 << 20;

// Fills `data` with exactly `length` bytes; false at the end of input or on a read error.
bool read_exact(int fd, char* data, size_t length) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, data + got, length - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Exactly `length` bytes, allocated once at that length and never zeroed first.
std::optional<std::string> read_bytes(int fd, size_t length) {
  std::string bytes;
  bool complete = false;
  // The operation is given the buffer and `length` (some library versions pass the capacity as the
  // size, so `length` is used directly).
  bytes.resize_and_overwrite(length, [&](char* data, size_t) {
    complete = read_exact(fd, data, length);
    return length;
  });
  if (!complete) return std::nullopt;
  return bytes;
}

// Reads and drops `length` bytes through a small buffer, so an oversized payload never costs its
// size in memory; false at the end of input or on a read error.
bool skip_bytes(int fd, size_t length) {
  std::array<char, 65536> buffer;
  while (length > 0) {
    const size_t part = std::min(length, buffer.size());
    if (!read_exact(fd, buffer.data(), part)) return false;
    length -= part;
  }
  return true;
}

// Writes the one answer byte. A child that has gone makes this fail (and raise SIGPIPE, which the
// guard swallows on this thread); the reader goes on either way and meets the end of the stream.
void answer(int fd, framing::PermitReply reply) {
  const char byte = static_cast<char>(reply);
  process::SigpipeGuard guard;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

bool is_permit(const json::Value& message) {
  if (!message.is_object()) return false;
  auto type = message.find("type");
  return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == framing::kPermit;
}

void read_frames(int out, int in, const CaptureHandlers& handlers) {
  for (;;) {
    std::array<char, framing::kHeaderLength> header_bytes;
    if (!read_exact(out, header_bytes.data(), header_bytes.size())) return;
    const auto header = framing::decode_header(std::string_view(header_bytes.data(), header_bytes.size()));
    if (!header || !header->json_fits()) return;

    auto text = read_bytes(out, header->json_length);
    if (!text) return;

    if (!header->payload_fits()) {
      // Stepping over the payload keeps the frames after it readable; the capture it carried is lost,
      // and the intake counts it like any failed capture.
      if (!skip_bytes(out, header->payload_length)) return;
      auto message = json::parse(*text);
      if (!message || !message->is_object()) continue;
      (*message)["type"] = framing::kLoss;
      (void)handlers.accept(std::move(*message), std::string());
      continue;
    }

    auto payload = read_bytes(out, header->payload_length);
    if (!payload) return;
    auto message = json::parse(*text);
    if (!message) return;
    text.reset();

    if (is_permit(*message)) {
      answer(in, handlers.permitted() ? framing::PermitReply::allowed : framing::PermitReply::refused);
      continue;
    }
    if (auto accepted = handlers.accept(std::move(*message), std::move(*payload)); !accepted) {
      handlers.refused(std::move(accepted.error()));
    }
  }
}

}  // namespace

CaptureHandlers service_handlers(ServiceSlot& slot) {
  CaptureHandlers handlers;
  handlers.permitted = [&slot] { return permitted(slot.get().get()); };
  handlers.accept = [&slot](json::Value message, std::string payload) {
    return accept(slot.get().get(), std::move(message), std::move(payload));
  };
  handlers.refused = [&slot](std::string message) {
    if (auto service = slot.get()) {
      service->fail(std::move(message));
      service->paused.store(true);
    }
  };
  return handlers;
}

void read_capture(fd::Fd output, fd::Fd input, const CaptureHandlers& handlers) {
#ifdef F_SETPIPE_SZ
  // A screenshot is a few hundred kilobytes: a pipe of one mebibyte takes one in a few writes
  // instead of one 64 KiB slice per wake-up. Where the system refuses, the default size serves.
  (void)::fcntl(output.get(), F_SETPIPE_SZ, kPipeBytes);
#endif
  guard::log_throws("trace: capture stream reader", [&] { read_frames(output.get(), input.get(), handlers); });
  // The output first: a child that wakes up at the end of its input must find no reader left.
  output.reset();
  input.reset();
}

}  // namespace ordovane::trace_transport
