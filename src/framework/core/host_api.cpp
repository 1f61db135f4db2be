#include "framework/core/host_api.h"

#include <fmt/format.h>

#include "framework/core/assets.h"

namespace ordovane::framework::embedded {
AssetTable page_scripts();
}  // namespace ordovane::framework::embedded

namespace ordovane::framework {

std::string host_api_source() {
  // The build embeds page/host_api.js; a build without it would be broken, not a run-time case.
  return AssetStore(embedded::page_scripts()).get("/host_api.js").value_or(std::string());
}

std::string host_api_script(std::string_view transport) {
  return fmt::format("globalThis.__ordovaneTransport = ({});\n{}", transport, host_api_source());
}

}  // namespace ordovane::framework
