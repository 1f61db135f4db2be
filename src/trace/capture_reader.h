// The main program's end of the capture stream: reads the frames the capture program writes to its
// standard output (framing of common/capture_framing.h), answers each "permit" with one byte on the
// child's standard input, and hands every other message with its payload to the capture intake.
//
// Runs on the reader thread the capture supervisor starts for each child, or on the calling thread
// of a one-shot capture; exactly one reader per child. It keeps nothing between frames: each frame's
// JSON text and payload are allocated at their announced lengths (bounded by the two limits) and
// freed once the message has been handled.
#pragma once

#include <functional>
#include <string>

#include "common/fd.h"
#include "common/json.h"
#include "common/result.h"
#include "trace/trace_transport.h"

namespace ordovane::trace_transport {

// What the reader does with the messages. The program's own come from `service_handlers`; tests
// hand in their own.
struct CaptureHandlers {
  // Decides one permit question; the child stays blocked until it returns.
  std::function<bool()> permitted;
  // Takes one message other than "permit", with its payload (empty when there is none).
  std::function<Result<void>(json::Value message, std::string payload)> accept;
  // Told each error `accept` returned, except for the loss made of an oversized payload.
  std::function<void(std::string message)> refused;
};

// The capture gate and intake over the service in `slot`; an error of the intake is recorded as the
// service's last error and pauses capture, and is dropped while the slot is empty.
CaptureHandlers service_handlers(ServiceSlot& slot);

// Reads frames from `output` (the child's standard output) until the stream ends, answering permits
// on `input` (its standard input). The stream ends at the end of input or a read error, at a JSON
// length above the limit, and at a JSON text that does not parse; a payload above its limit is
// skipped and its message handed on as a "loss" with no payload instead. A permit answer that
// cannot be written is ignored, and so is the SIGPIPE it raises. Closes both descriptors before it
// returns, the output first, so a child woken by the end of its input meets a broken pipe at its
// next write. Never throws.
void read_capture(fd::Fd output, fd::Fd input, const CaptureHandlers& handlers);

}  // namespace ordovane::trace_transport
