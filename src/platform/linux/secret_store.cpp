// Linux stand-in: the Secret Service (gnome-keyring, KWallet, KeePassXC …) through libsecret. An item
// carries exactly the two attributes "service" and "account" and no schema name, so it is the same
// item that `secret-tool lookup service S account A` finds. Items are written to the default
// collection, which plays the login keychain.
//
// Nothing here unlocks or creates a collection: either would raise a prompt, and the callers run
// unattended (start-up of the image transfer) or on the thread that answers the page, which must
// not wait for a person.
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>

#include "common/text.h"
#include "platform/linux/glib_owner.h"

namespace ordovane::platform {

template <>
struct glib::Release<SecretValue> : glib::Call<secret_value_unref> {};

namespace {

using glib::Owned;

// A search's answer: its items, each a reference of the list's own.
struct FreeItems {
  void operator()(GList* p) const noexcept { g_list_free_full(p, g_object_unref); }
};
using Items = std::unique_ptr<GList, FreeItems>;

std::string message_of(GError* error) {
  if (error == nullptr || error->message == nullptr) return "unknown failure";
  return error->message;
}

Owned<GHashTable> attributes(std::string_view service, std::string_view account) {
  Owned<GHashTable> table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return table;
}

Result<Owned<SecretService>> connect() {
  GError* raw = nullptr;
  Owned<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  Owned<GError> error(raw);
  if (!service) return fail(fmt::format("secret service unreachable: {}", message_of(error.get())));
  return service;
}

// Every item of that service and account, locked ones included; with `load`, the secrets of the
// unlocked ones come along.
Result<Items> search(SecretService* service, std::string_view name, std::string_view account, bool load) {
  auto attrs = attributes(name, account);
  int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GError* raw = nullptr;
  Items items(secret_service_search_sync(service, nullptr, attrs.get(), static_cast<SecretSearchFlags>(flags),
                                                nullptr, &raw));
  Owned<GError> error(raw);
  if (error) return fail(fmt::format("secret search failed: {}", message_of(error.get())));
  return items;
}

class LibsecretStore final : public SecretStore {
 public:
  SecretLookup get(std::string_view name, std::string_view account) override {
    if (auto problem = address_problem(name, account)) return {SecretStatus::kUnaddressable, {}, *problem};
    auto service = connect();
    if (!service) return {SecretStatus::kUnavailable, {}, service.error()};
    auto items = search(service->get(), name, account, true);
    if (!items) return {SecretStatus::kUnavailable, {}, items.error()};
    if (!*items) return {SecretStatus::kNotFound, {}, {}};
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) continue;
      Owned<SecretValue> value(secret_item_get_secret(item));
      if (!value) continue;
      gsize length = 0;
      const gchar* data = secret_value_get(value.get(), &length);
      return {SecretStatus::kFound, std::string(data != nullptr ? data : "", length), {}};
    }
    return {SecretStatus::kUnavailable, {}, "the secret store is locked"};
  }

  Result<void> set(std::string_view name, std::string_view account, std::string_view secret) override {
    if (auto problem = address_problem(name, account)) return fail(*problem);
    auto service = connect();
    if (!service) return fail(service.error());

    GError* raw = nullptr;
    Owned<SecretCollection> collection(secret_collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    Owned<GError> error(raw);
    if (error) return fail(fmt::format("secret store unavailable: {}", message_of(error.get())));
    if (!collection) return fail("the secret store has no default collection");
    if (secret_collection_get_locked(collection.get())) return fail("the secret store is locked");

    // A text secret is marked as one, so the system tool prints it; any other bytes stay opaque.
    bool textual = secret.find('\0') == std::string_view::npos && text::is_valid_utf8(secret);
    Owned<SecretValue> value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                              textual ? "text/plain" : "application/octet-stream"));
    auto attrs = attributes(name, account);
    auto label = fmt::format("{} ({})", name, account);
    raw = nullptr;
    // Storing with the same attributes into the same collection replaces the item's secret.
    gboolean stored = secret_service_store_sync(service->get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), nullptr, &raw);
    error.reset(raw);
    if (!stored) return fail(fmt::format("secret store refused the item: {}", message_of(error.get())));
    return {};
  }

  Result<void> remove(std::string_view name, std::string_view account) override {
    if (auto problem = address_problem(name, account)) return fail(*problem);
    auto service = connect();
    if (!service) return fail(service.error());
    auto items = search(service->get(), name, account, false);
    if (!items) return fail(items.error());
    // All or nothing where it can be told beforehand: a locked item stops the removal before any
    // other copy is gone.
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) return fail("the secret store is locked");
    }
    for (GList* node = items->get(); node != nullptr; node = node->next) {
      GError* raw = nullptr;
      gboolean deleted = secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &raw);
      Owned<GError> error(raw);
      if (!deleted) return fail(fmt::format("secret deletion failed: {}", message_of(error.get())));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace ordovane::platform
