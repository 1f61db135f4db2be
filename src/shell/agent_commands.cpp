#include "shell/agent_commands.h"

#include <utility>

namespace ordovane::shell {

agent::AgentStatus configure_agent(agent::Agent& agent, const StatusReader& status, std::string api_url,
                                   config::DeviceCredentials credentials) {
  agent.configure(std::move(api_url), std::move(credentials));
  return status();
}

agent::AgentStatus disconnect_agent(agent::Agent& agent, const StatusReader& status) {
  agent.disconnect();
  return status();
}

Result<helper::LlmStatus> check_llm_status(const helper::Options& options) { return helper::llm_status(options); }

void resume_uploads(trace_transport::ServiceSlot& uploads) {
  if (auto service = uploads.get()) service->paused.store(false);
}

Result<std::vector<trace::UploadSummary>> stop_trace_recording(const RecorderControls& recorder, agent::Agent& agent,
                                                               trace_transport::ServiceSlot& uploads) {
  if (auto stopped = recorder.stop(); !stopped) return fail(stopped.error());
  if (agent.is_connected() && uploads.is_set()) resume_uploads(uploads);
  return std::vector<trace::UploadSummary>{};
}

}  // namespace ordovane::shell
