#include "platform/opener.h"

namespace ordovane::platform {

Result<void> ToolOpener::open(const std::string& address) {
  // The tool takes a leading dash for one of its options, whatever the text goes on to say.
  if (address.empty() || address.front() == '-') return fail("not an address: \"" + address + "\"");
  auto opened = run_tool(tool_, {address});
  if (!opened) return fail(std::move(opened.error()));
  return {};
}

}  // namespace ordovane::platform
