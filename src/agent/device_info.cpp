#include "agent/device_info.h"

#include "common/process.h"
#include "common/text.h"

namespace ordovane::device_info {

std::string hostname(const platform::ToolCommand& tool, std::chrono::milliseconds bound) {
  process::Options options;
  options.timeout = bound;
  auto run = process::run(tool.program, tool.args, options);
  if (!run || !run->success()) return "Mac";
  auto name = text::trim(text::lossy_utf8(run->out));
  return name.empty() ? "Mac" : name;
}

}  // namespace ordovane::device_info
