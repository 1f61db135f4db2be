// The capture stream's writing end: the one channel from the capture program to its parent. Frames
// are laid out as common/capture_framing.h says; the JSON inside is one compact object in which
// every "/" is written "\/". Before every capture the program asks a "permit" question and blocks
// until the parent answers one byte; only 0x01 is yes.
//
// One CaptureStream exists per process, owned by `vistrel_main`. Its lock serialises frames and
// permit exchanges: writers are the main thread (recorder, focus timer) and the screenshot worker.
// Every frame is written in three raw writes as soon as it is made; nothing is buffered.
//
// A frame that cannot be written whole is dropped and the run goes on: a message holding a number
// that is not finite, JSON above the parent's limit (the parent would end the stream, and with it
// the session), or a length beyond 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/core/records.h"
#include "common/capture_framing.h"
#include "common/json.h"

namespace vistrel {

// The JSON object inside a frame. Generic value: written with keys in ascending byte order.
using CaptureMessage = ordovane::json::Value;

// Message builders, one per type. "sessionId" is the run's episode identifier.
CaptureMessage permit_message();
CaptureMessage loss_message(std::string_view session_id);
CaptureMessage finish_message(std::string_view session_id);
// "targetBounds" is always null; `cursor` is the pointer as fractions of the screen.
CaptureMessage frame_message(std::string_view session_id, int64_t seq, std::string_view kind, int64_t width,
                             int64_t height, double cursor_x, double cursor_y);

// The message as the stream writes it (compact, "/" as "\/"); none when it holds a non-finite number.
std::optional<std::string> message_text(const CaptureMessage& message);

class CaptureStream {
 public:
  struct Options {
    int input_fd = 0;    // the parent's answers
    int output_fd = 1;   // the frames
    bool stream = false; // "--stream" was given: only then are permits asked
    // Called when the parent has closed its reading end. The program passes the platform's default
    // broken-pipe ending; without one, later frames are dropped and every permit is refused.
    std::function<void()> on_broken_pipe;
  };

  explicit CaptureStream(Options options);
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Whether the arguments hold exactly "--stream".
  static bool stream_flag(const std::vector<std::string>& args);
  bool streaming() const { return options_.stream; }

  using Lock = std::unique_lock<std::mutex>;
  // The process-wide lock. Hold it for a whole frame, and for a permit's question and answer.
  Lock lock();

  // Writes one frame; REQUIRES: `held` holds this stream's lock. False when the frame was dropped.
  bool write(const Lock& held, const CaptureMessage& message, std::string_view payload = {});
  // Takes the lock and writes one frame ("frame", "loss", "finish").
  bool send(const CaptureMessage& message, std::string_view payload = {});

  // Sends an "events" or "focus" message carrying the record; a record that cannot be encoded is
  // dropped. Takes the lock itself.
  void record(std::string_view session_id, const ActionRecord& record);
  void record(std::string_view session_id, const FocusRecord& record);

  // Asks the parent and blocks for its one-byte answer. Without "--stream" this asks nothing and
  // answers no; end of input, an error and any byte but 0x01 are no. Takes the lock itself.
  bool permitted();

 private:
  void send_record(std::string_view type, std::string_view session_id,
                   const ordovane::Result<ordovane::json::Ordered>& encoded);
  // REQUIRES: lock held.
  bool put(std::string_view data);

  Options options_;
  std::mutex mutex_;  // the stream lock; nothing else is locked while it is held
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace vistrel
