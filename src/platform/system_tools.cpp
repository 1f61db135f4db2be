#include "platform/system_tools.h"

#include <fmt/format.h>

#include "common/process.h"
#include "common/text.h"

namespace ordovane::platform {

Result<std::string> run_tool(const ToolCommand& tool, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = tool.args;
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto run = process::run(tool.program, args);
  if (!run) {
    if (run.error().kind == process::Error::Kind::not_started) {
      return fail(fmt::format("failed to run {}: {}", tool.program, run.error().cause));
    }
    return fail(run.error().text);
  }
  if (!run->success()) {
    auto err = text::trim(text::lossy_utf8(run->err));
    if (!err.empty()) return fail(std::move(err));
    return fail(fmt::format("{} exited with {}", tool.program, run->describe()));
  }
  return text::trim(text::lossy_utf8(run->out));
}

}  // namespace ordovane::platform
