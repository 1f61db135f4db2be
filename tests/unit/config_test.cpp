#include "agent/config.h"

#include <gtest/gtest.h>

#include <map>

namespace ordovane {
namespace {

config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, Resolve) {
  auto plain = config::resolve(env_of({{"HOME", "/Users/a"}}));
  EXPECT_EQ(plain.api_base_url, config::kDefaultApiBaseUrl);
  EXPECT_EQ(plain.queue_path, "/Users/a/.kestova-agent-queue.sqlite3");

  EXPECT_EQ(config::resolve(env_of({})).queue_path, "./.kestova-agent-queue.sqlite3");

  auto set = config::resolve(env_of({{"KESTOVA_API_URL", "http://127.0.0.1:9/"},
                                     {"KESTOVA_AGENT_QUEUE_PATH", "/tmp/q.db"},
                                     {"HOME", "/Users/a"}}));
  EXPECT_EQ(set.api_base_url, "http://127.0.0.1:9/");  // trailing slash kept
  EXPECT_EQ(set.queue_path, "/tmp/q.db");
}

TEST(Config, Credentials) {
  EXPECT_FALSE(config::env_credentials(env_of({})));
  EXPECT_FALSE(config::env_credentials(env_of({{"KESTOVA_ORGANIZATION_ID", "org_x"}})));

  auto empty_token = config::env_credentials(env_of({{"KESTOVA_INGEST_TOKEN", ""}}));
  ASSERT_TRUE(empty_token);
  EXPECT_EQ(*empty_token, (config::DeviceCredentials{"", "org_demo", "user_demo", "device_demo_mac"}));

  auto partial = config::env_credentials(env_of({{"KESTOVA_INGEST_TOKEN", "t"}, {"KESTOVA_DEVICE_ID", "d1"}}));
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (config::DeviceCredentials{"t", "org_demo", "user_demo", "d1"}));
}

TEST(Config, NonUtf8VariableCountsAsUnset) {
  setenv("KESTOVA_INGEST_TOKEN", "tok\xff", 1);
  setenv("KESTOVA_API_URL", "http://bad\xfe", 1);
  EXPECT_FALSE(config::env_credentials());
  EXPECT_EQ(config::resolve().api_base_url, config::kDefaultApiBaseUrl);
  setenv("KESTOVA_INGEST_TOKEN", "tok", 1);
  setenv("KESTOVA_USER_ID", "u\xff", 1);
  auto creds = config::env_credentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->user_id, "user_demo");
  unsetenv("KESTOVA_INGEST_TOKEN");
  unsetenv("KESTOVA_API_URL");
  unsetenv("KESTOVA_USER_ID");
}

TEST(Config, DetachedCredentialsLeaveTheEnvironmentAndAreServedFromMemory) {
  setenv("KESTOVA_INGEST_TOKEN", "secret-token", 1);
  setenv("KESTOVA_DEVICE_ID", "mac-9", 1);
  setenv("KESTOVA_API_URL", "https://api.example.test", 1);
  const config::EnvLookup env = config::detach_credentials();
  for (const char* name : config::kCredentialVariables) EXPECT_EQ(getenv(name), nullptr) << name;
  EXPECT_EQ(config::env_credentials(env), (config::DeviceCredentials{"secret-token", "org_demo", "user_demo", "mac-9"}));
  // Everything else still comes from the environment as it is at the time of asking.
  EXPECT_EQ(config::resolve(env).api_base_url, "https://api.example.test");
  setenv("KESTOVA_DEVICE_ID", "set-later", 1);
  EXPECT_EQ(env("KESTOVA_DEVICE_ID"), "mac-9") << "read once";
  unsetenv("KESTOVA_DEVICE_ID");
  unsetenv("KESTOVA_API_URL");
}

}  // namespace
}  // namespace ordovane
