#include "platform/system_tools.h"

namespace ordovane::platform {

const SystemTools& default_system_tools() {
  // Never destroyed: detached threads read it until the process ends.
  static const SystemTools& tools = *new SystemTools{
      .computer_name = {"hostname", {}},
      .opener = {"xdg-open", {}},
  };
  return tools;
}

}  // namespace ordovane::platform
