// An in-memory secret store for unit tests. It holds items by service and account (found / not
// found follow from what is stored) and can be switched into the store's other answers: locked or
// unavailable, or unable to address any item. Writes can be refused on their own, as a store that
// reads but cannot save. Names the real store cannot address are refused here the same way.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/secret_store.h"

namespace ordovane::testing {

class FakeSecretStore final : public platform::SecretStore {
 public:
  enum class Mode {
    kNormal,
    kLocked,         // every call: unavailable ("the secret store is locked")
    kUnaddressable,  // every call: the item cannot be addressed
  };

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  // While true, `set` fails and changes nothing; reads and removals go on.
  void refuse_writes(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_writes_ = refuse;
  }

  // Direct access for fixtures, whatever the mode.
  void seed(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    items_[{std::string(service), std::string(account)}] = std::string(secret);
  }
  std::optional<std::string> item(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  // Every item, by (service, account).
  std::map<std::pair<std::string, std::string>, std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  platform::SecretLookup get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto problem = refusal(service, account)) return {status_, {}, *problem};
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return {platform::SecretStatus::kNotFound, {}, {}};
    return {platform::SecretStatus::kFound, it->second, {}};
  }

  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (auto problem = refusal(service, account)) return fail(*problem);
    if (refuse_writes_) return fail("the secret store refused the item");
    ++writes_;
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (auto problem = refusal(service, account)) return fail(*problem);
    items_.erase({std::string(service), std::string(account)});
    return {};
  }

 private:
  // The reason this call is refused, with `status_` set to the answer `get` gives for it.
  std::optional<std::string> refusal(std::string_view service, std::string_view account) {
    if (auto problem = platform::address_problem(service, account)) {
      status_ = platform::SecretStatus::kUnaddressable;
      return problem;
    }
    switch (mode_) {
      case Mode::kLocked:
        status_ = platform::SecretStatus::kUnavailable;
        return "the secret store is locked";
      case Mode::kUnaddressable:
        status_ = platform::SecretStatus::kUnaddressable;
        return "the secret store cannot address the item";
      case Mode::kNormal:
        break;
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  Mode mode_ = Mode::kNormal;
  platform::SecretStatus status_ = platform::SecretStatus::kNotFound;
  bool refuse_writes_ = false;
  int writes_ = 0;
};

}  // namespace ordovane::testing
