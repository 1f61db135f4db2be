// Everything the main program asks of the operating system, gathered in one value that `main` takes
// from `system_platform()` and hands down; the modules below it take the parts they need from
// whoever built them, never from a global. Tests assemble it from fakes (tests/fakes/fake_platform.h).
#pragma once

#include "platform/opener.h"
#include "platform/permissions.h"
#include "platform/places.h"
#include "platform/secret_store.h"
#include "platform/start_at_login.h"
#include "platform/system_tools.h"

namespace ordovane::platform {

struct Platform {
  Permissions& permissions;
  const SystemTools& tools;
  Opener& opener;
  Places& places;
  StartAtLogin& start_at_login;
  SecretStore& secrets;
};

// The services of the system this program was built for (on Linux, the stand-ins of
// platform/linux), made on the first call and never destroyed: detached threads use them until the
// process ends. Only `main` calls it.
Platform& system_platform();

}  // namespace ordovane::platform
