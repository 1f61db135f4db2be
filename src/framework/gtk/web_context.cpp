#include "framework/gtk/web_context.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <system_error>

#include "framework/core/assets.h"
#include "framework/core/invoke.h"
#include "platform/linux/glib_owner.h"

namespace ordovane::framework::gtk {
namespace {

namespace glib = platform::glib;

// What the scheme handler needs; owned by the WebKit context, which may outlive our object while a
// web view still holds it.
struct Served {
  AssetStore assets;
  std::optional<std::string> content_security_policy;
};

void refuse(WebKitURISchemeRequest* request, const std::string& why) {
  auto error = glib::adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_request(WebKitURISchemeRequest* request, void* data) {
  const Served& served = *static_cast<const Served*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_embedded_page(uri)) {
    refuse(request, "not an address of the embedded page");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    refuse(request, fmt::format("{} is not served", method));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve(served.assets, path != nullptr ? path : "");
  if (!asset) {
    refuse(request, "the page is missing from this build");
    return;
  }
  const gssize length = static_cast<gssize>(asset->bytes.size());
  auto bytes = glib::adopt(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
  auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = glib::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  const std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The files change with the build only; a stale copy after an update would mix two versions.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (served.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

Result<void> make_private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", path.string(), ec.message()));
  ::chmod(path.c_str(), 0700);
  return {};
}

}  // namespace

Result<std::unique_ptr<WebContext>> WebContext::create(AssetStore assets, std::optional<std::string> content_security_policy,
                                                       const WebContextOptions& options) {
  glib::Owned<WebKitWebsiteDataManager> data;
  if (options.ephemeral) {
    data = glib::adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    if (auto r = make_private_folder(options.data_dir); !r) return fail(r.error());
    if (auto r = make_private_folder(options.cache_dir); !r) return fail(r.error());
    data = glib::adopt(webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(),
                                                       "base-cache-directory", options.cache_dir.c_str(), nullptr));
  }
  auto context = glib::adopt(webkit_web_context_new_with_website_data_manager(data.get()));

  // One small page: the engine's memory caches would only hold copies of what the program embeds.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAssetScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // A secure context, as the page's own address would be over https: the page's requests to the
  // service are then not mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context.get(), scheme.c_str(), serve_request, new Served{assets, std::move(content_security_policy)},
      [](void* p) { delete static_cast<Served*>(p); });

  // Nothing of the page is ever saved to disk behind the person's back.
  g_signal_connect(context.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, void*) { webkit_download_cancel(download); }),
                   nullptr);
  return std::unique_ptr<WebContext>(new WebContext(std::move(context), options.ephemeral));
}

}  // namespace ordovane::framework::gtk
