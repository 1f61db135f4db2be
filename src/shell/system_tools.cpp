#include "shell/system_tools.h"

#include <fmt/format.h>

#include "common/process.h"
#include "common/text.h"

namespace ordovane::shell {

Result<std::string> run_command(const std::string& program, const std::vector<std::string>& args) {
  auto run = process::run(program, args);
  if (!run) {
    if (run.error().kind == process::Error::Kind::not_started) {
      return fail(fmt::format("failed to run {}: {}", program, run.error().cause));
    }
    return fail(std::move(run.error().text));
  }
  if (!run->success()) {
    auto err = text::trim(text::lossy_utf8(run->err));
    if (!err.empty()) return fail(std::move(err));
    return fail(fmt::format("{} exited with {}", program, run->describe()));
  }
  return text::trim(text::lossy_utf8(run->out));
}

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

Result<void> open_url(const platform::ToolCommand& opener, const std::string& url) {
  if (!may_open(url)) return fail(std::string(kOnlyHttpsUrls));
  std::vector<std::string> args = opener.args;
  args.push_back(url);
  auto opened = run_command(opener.program, args);
  if (!opened) return fail(std::move(opened.error()));
  return {};
}

}  // namespace ordovane::shell
