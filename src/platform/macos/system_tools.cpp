#include "platform/system_tools.h"

namespace ordovane::platform {

const SystemTools& default_system_tools() {
  static const SystemTools tools{
      .computer_name = {"/usr/sbin/scutil", {"--get", "ComputerName"}},
  };
  return tools;
}

}  // namespace ordovane::platform
