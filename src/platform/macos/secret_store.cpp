// macOS: generic-password items of the user's default keychain through Keychain Services. A locked
// keychain or an item another program owns is reported instead of asking the user.
#include "platform/secret_store.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <fmt/format.h>

#include <utility>

namespace ordovane::platform {
namespace {

template <class T>
class Cf {
 public:
  explicit Cf(T ref = nullptr) : ref_(ref) {}
  ~Cf() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  Cf(const Cf&) = delete;
  Cf& operator=(const Cf&) = delete;
  T get() const { return ref_; }
  T* out() { return &ref_; }

 private:
  T ref_;
};

Cf<CFStringRef> cf_text(std::string_view text) {
  return Cf<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

Cf<CFDataRef> cf_data(std::string_view bytes) {
  return Cf<CFDataRef>(
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size())));
}

std::string status_text(OSStatus status) {
  Cf<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  if (message.get() != nullptr) {
    char buffer[512];
    if (CFStringGetCString(message.get(), buffer, sizeof buffer, kCFStringEncodingUTF8)) {
      return fmt::format("{} (OSStatus {})", buffer, status);
    }
  }
  return fmt::format("keychain failure (OSStatus {})", status);
}

// The item's query: class, service and account; never shows an authentication dialog.
Cf<CFMutableDictionaryRef> item_query(CFStringRef service, CFStringRef account) {
  Cf<CFMutableDictionaryRef> query(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service);
  CFDictionarySetValue(query.get(), kSecAttrAccount, account);
  CFDictionarySetValue(query.get(), kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
  return query;
}

class KeychainStore final : public SecretStore {
 public:
  SecretLookup get(std::string_view service, std::string_view account) override {
    if (auto problem = address_problem(service, account)) return {SecretStatus::kUnaddressable, {}, *problem};
    auto s = cf_text(service);
    auto a = cf_text(account);
    auto query = item_query(s.get(), a.get());
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    Cf<CFTypeRef> result;
    OSStatus status = SecItemCopyMatching(query.get(), result.out());
    if (status == errSecItemNotFound) return {SecretStatus::kNotFound, {}, {}};
    if (status != errSecSuccess) return {SecretStatus::kUnavailable, {}, status_text(status)};
    if (result.get() == nullptr || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
      return {SecretStatus::kUnavailable, {}, "keychain returned no data"};
    }
    auto data = static_cast<CFDataRef>(result.get());
    std::string secret(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
    return {SecretStatus::kFound, std::move(secret), {}};
  }

  Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto problem = address_problem(service, account)) return fail(*problem);
    auto s = cf_text(service);
    auto a = cf_text(account);
    auto data = cf_data(secret);
    auto query = item_query(s.get(), a.get());
    Cf<CFMutableDictionaryRef> change(
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(change.get(), kSecValueData, data.get());
    OSStatus status = SecItemUpdate(query.get(), change.get());
    if (status == errSecItemNotFound) {
      CFDictionaryRemoveValue(query.get(), kSecUseAuthenticationUI);
      CFDictionarySetValue(query.get(), kSecValueData, data.get());
      status = SecItemAdd(query.get(), nullptr);
    }
    if (status != errSecSuccess) return fail(status_text(status));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    if (auto problem = address_problem(service, account)) return fail(*problem);
    auto s = cf_text(service);
    auto a = cf_text(account);
    auto query = item_query(s.get(), a.get());
    OSStatus status = SecItemDelete(query.get());
    if (status != errSecSuccess && status != errSecItemNotFound) return fail(status_text(status));
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_store() { return std::make_unique<KeychainStore>(); }

}  // namespace ordovane::platform
