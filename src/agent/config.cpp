#include "agent/config.h"

#include <cstdlib>
#include <map>
#include <string_view>

#include "common/text.h"

namespace ordovane::config {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

ResolvedConfig resolve(const EnvLookup& env) {
  ResolvedConfig config;
  config.api_base_url = env("KESTOVA_API_URL").value_or(kDefaultApiBaseUrl);
  if (auto path = env("KESTOVA_AGENT_QUEUE_PATH")) {
    config.queue_path = *path;
  } else {
    config.queue_path = std::filesystem::path(env("HOME").value_or(".")) / kQueueFileName;
  }
  return config;
}

std::optional<DeviceCredentials> env_credentials(const EnvLookup& env) {
  auto token = env("KESTOVA_INGEST_TOKEN");
  if (!token) return std::nullopt;
  DeviceCredentials credentials;
  credentials.device_token = *token;
  credentials.organization_id = env("KESTOVA_ORGANIZATION_ID").value_or("org_demo");
  credentials.user_id = env("KESTOVA_USER_ID").value_or("user_demo");
  credentials.device_id = env("KESTOVA_DEVICE_ID").value_or("device_demo_mac");
  return credentials;
}

EnvLookup detach_credentials() {
  std::map<std::string, std::optional<std::string>, std::less<>> taken;
  for (const char* name : kCredentialVariables) {
    taken[name] = process_env(name);
    ::unsetenv(name);
  }
  return [taken = std::move(taken)](const char* name) -> std::optional<std::string> {
    if (auto it = taken.find(std::string_view(name)); it != taken.end()) return it->second;
    return process_env(name);
  };
}

}  // namespace ordovane::config
