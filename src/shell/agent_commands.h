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
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/helper.h"
#include "agent/status.h"
#include "common/result.h"
#include "trace/trace.h"
#include "trace/trace_transport.h"

namespace ordovane::shell {

// What the recording commands ask of the capture recorder (`trace_recorder::TraceRecorder`).
struct RecorderControls {
  // Starts continuous recording unless it runs already; the recorder's refusal text otherwise.
  std::function<Result<void>()> start;
  // Whether a capture program runs; one found to have ended is released.
  std::function<bool()> is_recording;
  // Ends the capture program and waits for its readers; true when a program was held.
  std::function<Result<bool>()> stop;
};

// The agent's status as the page sees it, the upload service's state filled in.
using StatusReader = std::function<agent::AgentStatus()>;

// Hands the address and the credentials to the agent exactly as given (nothing is checked or
// trimmed), then answers the status.
agent::AgentStatus configure_agent(agent::Agent& agent, const StatusReader& status, std::string api_url,
                                   config::DeviceCredentials credentials);

// Makes the agent forget its credentials and drop its open segment unrecorded, then answers the
// status.
agent::AgentStatus disconnect_agent(agent::Agent& agent, const StatusReader& status);

// The helper's "llm-status" answer. Errors: the helper's own text, or "invalid llm-status output: …".
Result<helper::LlmStatus> check_llm_status(const helper::Options& options = {});

// Clears the upload service's pause (an atomic store, no lock); nothing when there is no service.
void resume_uploads(trace_transport::ServiceSlot& uploads);

// Stops the recorder; then, for a connected device with an upload service, clears the service's
// pause. Always an empty list; the recorder's text when stopping fails (the pause is then left).
Result<std::vector<trace::UploadSummary>> stop_trace_recording(const RecorderControls& recorder, agent::Agent& agent,
                                                               trace_transport::ServiceSlot& uploads);

}  // namespace ordovane::shell
