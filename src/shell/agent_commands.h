// The page commands that act on the two shared objects the shell manages: connecting and
// disconnecting the agent, asking the outside helper whether its on-device model can be used, and
// stopping the capture recorder (which lifts the upload service's pause for a connected device).
//
// Called by the command handler on the thread that answers synchronous page commands. The agent's
// mutex is held only inside the agent's own operations, and the status answered afterwards is read
// on its own, so it may already show a later change by another thread. Stopping the recorder blocks
// the caller for as long as the capture program and its readers take to finish.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/helper.h"
#include "agent/status.h"
#include "common/result.h"
#include "trace/trace.h"
#include "trace/trace_recorder.h"
#include "trace/trace_transport.h"

namespace ordovane::shell {

// What the recording commands ask of the capture recorder, so the program can put conditions of its
// own in front of the recorder's (and tests can script it).
struct RecorderControls {
  // Starts continuous recording unless it runs already; the recorder's refusal text otherwise.
  std::function<Result<void>()> start;
  // Whether a capture program runs; one found to have ended is released.
  std::function<bool()> is_recording;
  // Ends the capture program and waits for its readers; true when a program was held.
  std::function<Result<bool>()> stop;
};

// The recorder's own operations.
RecorderControls recorder_controls(std::shared_ptr<trace_recorder::TraceRecorder> recorder);

// The status the page's agent commands answer: the agent's own and the upload service's state,
// read one after the other (the agent's lock released in between).
struct PageStatus {
  agent::AgentStatus agent;
  trace_transport::TransferStatus image_transfer = trace_transport::absent_service_status();

  bool operator==(const PageStatus&) const = default;
};

// The agent's record with the image transfer's state as its "imageTransfer".
json::Ordered to_ordered(const PageStatus& status);

using StatusReader = std::function<PageStatus()>;

// Hands the address and the credentials to the agent exactly as given (nothing is checked or
// trimmed), then answers the status.
PageStatus configure_agent(agent::Agent& agent, const StatusReader& status, std::string api_url,
                           config::DeviceCredentials credentials);

// Makes the agent forget its credentials and drop its open segment unrecorded, then answers the
// status.
PageStatus disconnect_agent(agent::Agent& agent, const StatusReader& status);

// The helper's "llm-status" answer. Errors: the helper's own text, or "invalid llm-status output: …".
Result<helper::LlmStatus> check_llm_status(const helper::Options& options = {});

// Stops the recorder; then, for a connected device with an upload service, clears the service's
// pause. Always an empty list; the recorder's text when stopping fails (the pause is then left).
Result<std::vector<trace::UploadSummary>> stop_trace_recording(const RecorderControls& recorder, agent::Agent& agent,
                                                               trace_transport::ServiceSlot& uploads);

}  // namespace ordovane::shell
