// Everything the capture program asks of the operating system, gathered in one value that
// `main` builds and hands to `vistrel_main`. Tests assemble it from stand-ins or fakes.
#pragma once

#include "capture/platform/accessibility.h"
#include "capture/platform/clock.h"
#include "capture/platform/events.h"
#include "capture/platform/main_loop.h"
#include "capture/platform/permissions.h"
#include "capture/platform/screen.h"
#include "capture/platform/workspace.h"

namespace vistrel::platform {

struct Platform {
  Clock& clock;
  Permissions& permissions;
  Workspace& workspace;
  Accessibility& accessibility;
  ScreenCapture& screen;
  Imaging& imaging;
  EventSource& events;
  MainLoop& loop;
};

}  // namespace vistrel::platform
