#include "capture/core/capture_stream.h"

#include <cassert>
#include <cmath>
#include <utility>

#include "capture/core/io.h"

namespace vistrel {
namespace {

using ordovane::json::Value;
namespace framing = ordovane::capture_framing;

bool all_finite(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Value::value_t::array:
    case Value::value_t::object:
      for (const auto& element : v) {
        if (!all_finite(element)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

CaptureMessage permit_message() { return Value{{"type", framing::kPermit}}; }

CaptureMessage loss_message(std::string_view session_id) {
  return Value{{"type", framing::kLoss}, {"sessionId", session_id}};
}

CaptureMessage finish_message(std::string_view session_id) {
  return Value{{"type", framing::kFinish}, {"sessionId", session_id}};
}

CaptureMessage frame_message(std::string_view session_id, int64_t seq, std::string_view kind, int64_t width,
                             int64_t height, double cursor_x, double cursor_y) {
  return Value{{"type", framing::kFrame},
               {"sessionId", session_id},
               {"seq", seq},
               {"kind", kind},
               {"width", width},
               {"height", height},
               {"cursor", Value::array({cursor_x, cursor_y})},
               {"targetBounds", nullptr}};
}

std::optional<std::string> message_text(const CaptureMessage& message) {
  if (!all_finite(message)) return std::nullopt;
  std::string compact = ordovane::json::dump(message);
  // Outside strings compact JSON holds no "/", so every slash in the text is inside a string.
  std::string out;
  out.reserve(compact.size() + 16);
  for (char c : compact) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

CaptureStream::CaptureStream(Options options) : options_(std::move(options)) {}

bool CaptureStream::stream_flag(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--stream") return true;
  }
  return false;
}

CaptureStream::Lock CaptureStream::lock() { return Lock(mutex_); }

bool CaptureStream::put(std::string_view data) {
  if (broken_) return false;
  switch (io::write_all(options_.output_fd, data)) {
    case io::WriteOutcome::written:
      return true;
    case io::WriteOutcome::broken_pipe:
      broken_ = true;
      if (options_.on_broken_pipe) options_.on_broken_pipe();
      return false;
    case io::WriteOutcome::failed:
      return false;
  }
  return false;
}

bool CaptureStream::write(const Lock& held, const CaptureMessage& message, std::string_view payload) {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  (void)held;
  auto text = message_text(message);
  if (!text || text->size() > framing::kMaxJsonLength) return false;
  auto header = framing::encode_header(text->size(), payload.size());
  if (!header) return false;
  // Three writes, as the frame is made; a failure part-way leaves the parent a torn frame, which
  // it treats as the end of the stream.
  return put(*header) && put(*text) && put(payload);
}

bool CaptureStream::send(const CaptureMessage& message, std::string_view payload) {
  Lock held = lock();
  return write(held, message, payload);
}

void CaptureStream::send_record(std::string_view type, std::string_view session_id,
                                const ordovane::Result<ordovane::json::Ordered>& encoded) {
  if (!encoded) return;
  // The record goes inside a generic message: its own key order does not reach the parent.
  CaptureMessage message{{"type", type}, {"sessionId", session_id}, {"event", Value(*encoded)}};
  send(message);
}

void CaptureStream::record(std::string_view session_id, const ActionRecord& record) {
  send_record(framing::kEvents, session_id, to_ordered(record));
}

void CaptureStream::record(std::string_view session_id, const FocusRecord& record) {
  send_record(framing::kFocus, session_id, to_ordered(record));
}

bool CaptureStream::permitted() {
  if (!options_.stream) return false;
  Lock held = lock();
  if (!write(held, permit_message())) return false;
  auto answer = io::read_byte(options_.input_fd);
  return answer && *answer == static_cast<uint8_t>(framing::PermitReply::allowed);
}

}  // namespace vistrel
