// Starting configuration from the environment: the API base URL, the queue database's path and the
// optional device credentials. Read once by start-up; later environment changes have no effect.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ordovane::config {

// The service's API when "KESTOVA_API_URL" is not set.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.kestova.cloud";
inline constexpr const char* kQueueFileName = ".kestova-agent-queue.sqlite3";

struct ResolvedConfig {
  std::string api_base_url;
  std::filesystem::path queue_path;
};

struct DeviceCredentials {
  std::string device_token;
  std::string organization_id;
  std::string user_id;
  std::string device_id;

  bool operator==(const DeviceCredentials&) const = default;
};

// Looks up one environment variable; gives nothing when it is not set or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment, through the rule above.
std::optional<std::string> process_env(const char* name);

// Never fails; values are taken unchanged (a trailing slash on the address stays).
ResolvedConfig resolve(const EnvLookup& env = process_env);

// Credentials only when "KESTOVA_INGEST_TOKEN" is set (even empty); the identifiers fall back to the
// demo values one by one.
std::optional<DeviceCredentials> env_credentials(const EnvLookup& env = process_env);

// The variables `env_credentials` reads: the device token and the three identifiers.
inline constexpr std::array<const char*, 4> kCredentialVariables = {
    "KESTOVA_INGEST_TOKEN", "KESTOVA_ORGANIZATION_ID", "KESTOVA_USER_ID", "KESTOVA_DEVICE_ID"};

// Reads the credential variables once and removes them from the process's environment, so that no
// child inherits the token: not the capture program, the helper or the system tools, not the
// browser the address opener starts, and not the web engine's own processes. The answer serves
// those names from what was read and every other name from the environment (`process_env`).
// REQUIRES: no other thread runs, since the environment changes; `main` calls it first.
EnvLookup detach_credentials();

}  // namespace ordovane::config
