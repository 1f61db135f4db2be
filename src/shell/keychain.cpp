#include "shell/keychain.h"

#include "common/log.h"
#include "shell/app_context.h"

namespace ordovane::shell {

using app_context::kKeychainService;

std::optional<std::string> keychain_get(platform::SecretStore& store, std::string_view account) {
  auto lookup = store.get(kKeychainService, account);
  if (lookup.status != platform::SecretStatus::kFound) return std::nullopt;
  return std::move(lookup.secret);
}

Result<void> keychain_set(platform::SecretStore& store, std::string_view account, std::string_view secret) {
  return store.set(kKeychainService, account, secret);
}

void keychain_delete(platform::SecretStore& store, std::string_view account) {
  // The page signs out whatever the store says; a token left behind must still be noticed.
  if (auto removed = store.remove(kKeychainService, account); !removed) {
    log::linef("keychain: the item of account \"{}\" was not deleted: {}", account, removed.error());
  }
}

}  // namespace ordovane::shell
