// The secret store's Linux stand-in against a real Secret Service. scripts/test runs this inside a
// private D-Bus session with a throw-away gnome-keyring (ORDOVANE_TEST_KEYRING=private); without a
// session bus it skips. Items use a service name of their own per run and are removed afterwards,
// so a run on a desktop session leaves nothing behind; locking the store happens only in the private
// session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/ids.h"
#include "common/process.h"
#include "platform/secret_store.h"

namespace ordovane {
namespace {

using platform::SecretStatus;

bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

process::Options within_seconds(int seconds) {
  process::Options options;
  options.timeout = std::chrono::seconds(seconds);
  return options;
}

bool private_keyring() {
  const char* mark = std::getenv("ORDOVANE_TEST_KEYRING");
  return mark != nullptr && std::string(mark) == "private";
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_session_bus()) GTEST_SKIP() << "no D-Bus session bus";
    store_ = platform::make_secret_store();
  }
  void TearDown() override {
    if (store_) (void)store_->remove(service_, "account");
  }

  // How many items the system tool finds for the service and account.
  int items_seen_by_tool(const std::string& account) {
    auto out = process::run("secret-tool", {"search", "--all", "service", service_, "account", account},
                            within_seconds(20));
    if (!out) return -1;
    int count = 0;
    for (size_t at = out->out.find("label = "); at != std::string::npos;
         at = out->out.find("label = ", at + 1)) {
      ++count;
    }
    return count;
  }

  std::string service_ = "ordovane-ai.test." + ids::uuid_v4();
  std::unique_ptr<platform::SecretStore> store_;
};

TEST_F(KeyringTest, RoundTripReplacesAndRemoves) {
  auto missing = store_->get(service_, "account");
  ASSERT_EQ(missing.status, SecretStatus::kNotFound) << missing.detail;

  ASSERT_TRUE(store_->set(service_, "account", "first").has_value());
  ASSERT_TRUE(store_->set(service_, "account", "second").has_value());
  auto found = store_->get(service_, "account");
  ASSERT_EQ(found.status, SecretStatus::kFound) << found.detail;
  EXPECT_EQ(found.secret, "second");
  // The item is the one the system tool addresses, and storing twice left one item.
  EXPECT_EQ(items_seen_by_tool("account"), 1);
  auto by_tool = process::run("secret-tool", {"lookup", "service", service_, "account", "account"},
                              within_seconds(20));
  ASSERT_TRUE(by_tool.has_value());
  EXPECT_EQ(by_tool->out, "second");

  // Raw key bytes (NUL and bytes that are not UTF-8) and the empty secret come back exactly.
  std::string raw_key;
  for (int i = 0; i < 32; ++i) raw_key.push_back(static_cast<char>(255 - i * 8));
  raw_key[3] = '\0';
  ASSERT_TRUE(store_->set(service_, "account", raw_key).has_value());
  EXPECT_EQ(store_->get(service_, "account").secret, raw_key);
  ASSERT_TRUE(store_->set(service_, "account", "").has_value());
  auto empty = store_->get(service_, "account");
  EXPECT_EQ(empty.status, SecretStatus::kFound);
  EXPECT_EQ(empty.secret, "");

  ASSERT_TRUE(store_->remove(service_, "account").has_value());
  EXPECT_EQ(store_->get(service_, "account").status, SecretStatus::kNotFound);
  EXPECT_TRUE(store_->remove(service_, "account").has_value()) << "removing a missing item succeeds";
}

TEST_F(KeyringTest, NamesThatCannotAddressAnItem) {
  EXPECT_EQ(store_->get("", "account").status, SecretStatus::kUnaddressable);
  EXPECT_EQ(store_->get(service_, std::string("a\0b", 3)).status, SecretStatus::kUnaddressable);
  EXPECT_FALSE(store_->set(service_, "\xff", "x").has_value());
}

// Runs last: the throw-away keyring cannot be unlocked again without a prompt.
TEST_F(KeyringTest, LockedStoreIsReportedNotUnlocked) {
  if (!private_keyring()) GTEST_SKIP() << "locks the keyring only in a private session";
  ASSERT_TRUE(store_->set(service_, "account", "kept").has_value());
  auto locked = process::run("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                           "array:objpath:/org/freedesktop/secrets/collection/login"},
                             within_seconds(20));
  ASSERT_TRUE(locked.has_value() && locked->success()) << (locked ? locked->err : locked.error().text);

  auto answer = store_->get(service_, "account");
  EXPECT_EQ(answer.status, SecretStatus::kUnavailable);
  EXPECT_TRUE(answer.secret.empty());
  EXPECT_FALSE(store_->set(service_, "account", "new").has_value());
  EXPECT_FALSE(store_->remove(service_, "account").has_value());
  store_.reset();  // nothing to clean up: the item stays in the locked throw-away keyring
}

}  // namespace
}  // namespace ordovane
