// The capture program's entry: picks the mode from the arguments, runs it and returns the exit
// status. `main` builds the platform and the standard streams; nothing below calls exit().
// Runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "capture/platform/platform.h"

namespace vistrel {

struct StandardStreams {
  int input = 0;
  int output = 1;
  int error = 2;
  // What to do when the parent has closed the reading end of `output` (see CaptureStream::Options).
  std::function<void()> on_broken_pipe;
};

// `args` as the program got them, the program's own name first.
int vistrel_main(const std::vector<std::string>& args, platform::Platform& platform, const StandardStreams& io = {});

}  // namespace vistrel
