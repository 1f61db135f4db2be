#include "shell/keychain.h"

#include <gtest/gtest.h>

#include "fakes/fake_secret_store.h"

namespace ordovane {
namespace {

using testing::FakeSecretStore;
constexpr std::string_view kService = "cloud.kestova.ordovane-ai.desktop";

TEST(Keychain, KeepsOneSecretPerAccountUnderTheApplicationsService) {
  FakeSecretStore store;
  EXPECT_EQ(shell::keychain_get(store, "device-token"), std::nullopt);

  ASSERT_TRUE(shell::keychain_set(store, "device-token", "first").has_value());
  ASSERT_TRUE(shell::keychain_set(store, "device-token", "second").has_value());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.item(kService, "device-token"), "second");
  EXPECT_EQ(shell::keychain_get(store, "device-token"), "second");

  ASSERT_TRUE(shell::keychain_set(store, "device-token", "").has_value());
  EXPECT_EQ(shell::keychain_get(store, "device-token"), std::string()) << "an empty secret is not a missing one";

  ::testing::internal::CaptureStderr();
  shell::keychain_delete(store, "device-token");
  shell::keychain_delete(store, "device-token");  // missing: still quiet
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(shell::keychain_get(store, "device-token"), std::nullopt);
}

TEST(Keychain, FailuresOfTheStore) {
  FakeSecretStore store;
  store.seed(kService, "device-token", "kept");

  store.refuse_writes(true);
  EXPECT_EQ(shell::keychain_set(store, "device-token", "new"), fail("the secret store refused the item"));
  EXPECT_EQ(store.item(kService, "device-token"), "kept");
  store.refuse_writes(false);

  store.set_mode(FakeSecretStore::Mode::kLocked);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shell::keychain_get(store, "device-token"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a read that fails says nothing";
  EXPECT_EQ(shell::keychain_set(store, "device-token", "new"), fail("the secret store is locked"));

  ::testing::internal::CaptureStderr();
  shell::keychain_delete(store, "device-token");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "keychain: the item of account \"device-token\" was not deleted: the secret store is locked\n");
  EXPECT_EQ(store.item(kService, "device-token"), "kept");

  store.set_mode(FakeSecretStore::Mode::kNormal);
  EXPECT_EQ(shell::keychain_get(store, ""), std::nullopt) << "a name the store cannot address reads as missing";
  EXPECT_FALSE(shell::keychain_set(store, "", "x").has_value());
}

}  // namespace
}  // namespace ordovane
