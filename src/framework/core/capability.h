// What the page may call among the framework's own commands: the permission manifests of the
// framework's namespaces (data: each command gets an allowing and a denying permission, and each
// namespace a default set), the application's capability (windows, local or remote content,
// permissions), and the authority that resolves the two into the list of allowed wire names and
// checks each call against it.
//
// Built once with the application, read-only afterwards; any thread may check.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ordovane::framework {

struct PermissionManifest {
  std::string_view ns;  // "core", "core:window", "autostart", …
  // Command names; command `set_size` gives the permissions "allow-set-size" and "deny-set-size".
  std::vector<std::string_view> commands;
  // Permissions of this namespace ("allow-version") or of another ("core:app:default").
  std::vector<std::string_view> default_set;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // label patterns ("main", "*")
  bool local = true;                 // the embedded page may call
  std::vector<std::string> remote_urls;  // address patterns of other pages that may call
  // Qualified permissions: "core:default", "core:window:allow-set-size", "updater:default".
  std::vector<std::string> permissions;
};

// The framework's manifests: "core" (whose default set is the nine module defaults), its nine
// modules, and the three plug-ins "autostart", "process" and "updater".
std::span<const PermissionManifest> framework_manifests();

// The name the page sends: "plugin:window|set_size" for `set_size` of "core:window",
// "plugin:autostart|enable" for `enable` of "autostart".
std::string wire_name(std::string_view ns, std::string_view command);

class Authority {
 public:
  // Fails on a permission that names no manifest, command or set.
  static Result<Authority> resolve(std::span<const PermissionManifest> manifests, const Capability& capability);

  // A framework command from the page: allowed when the window matches a pattern, the page is the
  // embedded one (or matches a remote pattern), and the command is granted and not denied.
  Result<void> check(std::string_view command, std::string_view window, std::string_view page_url) const;

  const std::set<std::string>& allowed() const { return allowed_; }

 private:
  std::set<std::string> allowed_;
  std::set<std::string> denied_;
  Capability capability_;
};

}  // namespace ordovane::framework
