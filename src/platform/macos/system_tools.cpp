#include "platform/system_tools.h"

namespace ordovane::platform {

const SystemTools& default_system_tools() {
  // Never destroyed: detached threads read it until the process ends.
  static const SystemTools& tools = *new SystemTools{
      .computer_name = {"/usr/sbin/scutil", {"--get", "ComputerName"}},
      .opener = {"/usr/bin/open", {}},
  };
  return tools;
}

}  // namespace ordovane::platform
