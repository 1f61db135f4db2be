// The page's keychain commands: one secret per account name (the page keeps the device token under
// "device-token") in the user's secret store, under the application's keychain service. Reading,
// writing and deleting all go through the platform's secret store, so the three address the same
// item and the secret never passes a command line, an environment or a file.
//
// Called on the thread that answers the page's synchronous commands; no state of its own. The store
// orders concurrent changes to one item.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/secret_store.h"

namespace ordovane::shell {

// The secret stored for `account`, also when it is empty; nothing when there is none or the store
// cannot give it (locked, unreachable, a name it cannot address). Never an error, nothing logged.
std::optional<std::string> keychain_get(platform::SecretStore& store, std::string_view account);

// Creates the item or replaces its secret. Error: the store's description of its failure; an
// existing item is then left as it was.
Result<void> keychain_set(platform::SecretStore& store, std::string_view account, std::string_view secret);

// Removes the item. Always succeeds for the caller; a failure other than a missing item is written
// as one line to standard error.
void keychain_delete(platform::SecretStore& store, std::string_view account);

}  // namespace ordovane::shell
