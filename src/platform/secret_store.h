// The user's secret store: generic passwords, each named by a service and an account, in the
// user's login keychain (the Secret Service's default collection in the Linux stand-in). The image
// cache keeps its key here and the shell the device token. One implementation per platform, built
// once in `main` and handed down; tests use the in-memory fake in tests/fakes.
//
// Implementations keep no state between calls of their own; any thread may call them. The store
// itself orders concurrent changes to one item. No call ever prompts the user: a locked store is
// reported, not unlocked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ordovane::platform {

enum class SecretStatus {
  kFound,
  kNotFound,
  // Locked, or the store cannot be reached, or it answered with a failure.
  kUnavailable,
  // The service or account cannot name an item (see `address_problem`).
  kUnaddressable,
};

struct SecretLookup {
  SecretStatus status = SecretStatus::kNotFound;
  // The secret's bytes when found; may be empty or hold any byte.
  std::string secret;
  // Why, for kUnavailable and kUnaddressable; never holds a secret.
  std::string detail;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual SecretLookup get(std::string_view service, std::string_view account) = 0;

  // Creates the item, or replaces its secret when it exists (never a second item). On failure an
  // existing item is left as it was. The secret is handed over only through the store's own
  // interface, never on a command line, in the environment or in a file.
  virtual Result<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;

  // Removes the item; a missing item is no failure.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// Why `service` and `account` cannot name an item, or nothing when they can: both must be
// non-empty UTF-8 without NUL, as every platform's store can address them. Implementations and
// fakes answer kUnaddressable for exactly these.
std::optional<std::string> address_problem(std::string_view service, std::string_view account);

// The store of the platform this program was built for.
std::unique_ptr<SecretStore> make_secret_store();

}  // namespace ordovane::platform
