// The web engine's state that the program's windows share: one WebKit context serving the embedded
// page on its own scheme from the asset store, the page's storage in the program's data folders
// (or none for a private window), and no downloads.
//
// Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "framework/core/context.h"
#include "platform/linux/glib_owner.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace ordovane::framework::gtk {

struct WebContextOptions {
  std::filesystem::path data_dir;   // the page's storage (local storage, cookies)
  std::filesystem::path cache_dir;  // the engine's caches
  bool ephemeral = false;           // nothing kept on disk
};

class WebContext {
 public:
  // Serves `assets` under the embedded origin, with `content_security_policy` on every answer.
  static Result<std::unique_ptr<WebContext>> create(AssetStore assets, std::optional<std::string> content_security_policy,
                                                    const WebContextOptions& options);
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  WebKitWebContext* get() const { return context_.get(); }
  bool ephemeral() const { return ephemeral_; }

 private:
  WebContext(platform::glib::Owned<WebKitWebContext> context, bool ephemeral)
      : context_(std::move(context)), ephemeral_(ephemeral) {}
  platform::glib::Owned<WebKitWebContext> context_;
  bool ephemeral_;
};

}  // namespace ordovane::framework::gtk
