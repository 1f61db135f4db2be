#include "shell/system_tools.h"

namespace ordovane::shell {

bool may_open(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view kLocal = "http://localhost";
  if (!url.starts_with(kLocal)) return false;
  // A bare prefix test would also let through "http://localhost.example.net/",
  // "http://localhost@example.net/" and "http://localhost:x@example.net/", which are other hosts
  // reached over plain http: the host must end here, followed at most by a numeric port.
  std::string_view rest = url.substr(kLocal.size());
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Result<void> open_url(platform::Opener& opener, const std::string& url) {
  if (!may_open(url)) return fail(std::string(kOnlyHttpsUrls));
  return opener.open(url);
}

}  // namespace ordovane::shell
