#include "platform/system_tools.h"

namespace ordovane::platform {

const SystemTools& default_system_tools() {
  static const SystemTools tools{
      .computer_name = {"hostname", {}},
  };
  return tools;
}

}  // namespace ordovane::platform
