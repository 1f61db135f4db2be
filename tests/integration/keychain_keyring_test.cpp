// The page's keychain commands against a real Secret Service: scripts/test runs this inside a
// private D-Bus session with a throw-away gnome-keyring (ORDOVANE_TEST_KEYRING=private) and skips it
// anywhere else, since it writes under the application's own keychain service. The account name is
// new for every run and the item is deleted afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/ids.h"
#include "common/process.h"
#include "platform/secret_store.h"
#include "shell/keychain.h"

namespace ordovane {
namespace {

bool private_keyring() {
  const char* mark = std::getenv("ORDOVANE_TEST_KEYRING");
  return mark != nullptr && std::string(mark) == "private";
}

TEST(KeychainCommands, RoundTripInTheRealKeyring) {
  if (!private_keyring()) GTEST_SKIP() << "writes to the keyring only in a private session";
  auto store = platform::make_secret_store();
  const std::string account = "device-token-test-" + ids::uuid_v4();

  EXPECT_EQ(shell::keychain_get(*store, account), std::nullopt);
  ASSERT_TRUE(shell::keychain_set(*store, account, "first").has_value());
  ASSERT_TRUE(shell::keychain_set(*store, account, "トークン second").has_value());
  EXPECT_EQ(shell::keychain_get(*store, account), "トークン second");

  // One item, the one the system tool finds under the application's service.
  process::Options options;
  options.timeout = std::chrono::seconds(20);
  auto found = process::run("secret-tool",
                            {"search", "--all", "service", "cloud.kestova.ordovane-ai.desktop", "account", account}, options);
  ASSERT_TRUE(found.has_value()) << found.error().text;
  size_t items = 0;
  for (size_t at = found->out.find("label = "); at != std::string::npos; at = found->out.find("label = ", at + 1)) ++items;
  EXPECT_EQ(items, 1u) << found->out;

  ASSERT_TRUE(shell::keychain_set(*store, account, "").has_value());
  EXPECT_EQ(shell::keychain_get(*store, account), std::string());

  ::testing::internal::CaptureStderr();
  shell::keychain_delete(*store, account);
  shell::keychain_delete(*store, account);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a missing item is no failure";
  EXPECT_EQ(shell::keychain_get(*store, account), std::nullopt);
}

}  // namespace
}  // namespace ordovane
