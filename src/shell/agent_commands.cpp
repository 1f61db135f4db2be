#include "shell/agent_commands.h"

#include <utility>

#include "trace/capture_intake.h"

namespace ordovane::shell {

json::Ordered to_ordered(const PageStatus& status) {
  return agent::to_ordered(status.agent, trace_transport::to_ordered(status.image_transfer));
}

PageStatus configure_agent(agent::Agent& agent, const StatusReader& status, std::string api_url,
                           config::DeviceCredentials credentials) {
  agent.configure(std::move(api_url), std::move(credentials));
  return status();
}

PageStatus disconnect_agent(agent::Agent& agent, const StatusReader& status) {
  agent.disconnect();
  return status();
}

Result<helper::LlmStatus> check_llm_status(const helper::Options& options) { return helper::llm_status(options); }

RecorderControls recorder_controls(std::shared_ptr<trace_recorder::TraceRecorder> recorder) {
  return {
      .start = [recorder] { return recorder->start(); },
      .is_recording = [recorder] { return recorder->is_recording(); },
      .stop = [recorder] { return recorder->stop(); },
  };
}

Result<std::vector<trace::UploadSummary>> stop_trace_recording(const RecorderControls& recorder, agent::Agent& agent,
                                                               trace_transport::ServiceSlot& uploads) {
  if (auto stopped = recorder.stop(); !stopped) return fail(stopped.error());
  if (agent.is_connected() && uploads.is_set()) trace_transport::resume(uploads.get().get());
  return std::vector<trace::UploadSummary>{};
}

}  // namespace ordovane::shell
