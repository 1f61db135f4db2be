// Opening an address with the program the user chose for it: the browser login and the service's
// web pages in the default browser, the privacy panes in the system's settings. Called by the
// desktop shell's page commands on the thread that answers them; blocks until the opener tool ends.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/system_tools.h"

namespace ordovane::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Error: the opener's own text (see `run_tool`), or a refusal of an address it must not be given.
  virtual Result<void> open(const std::string& address) = 0;
};

// Runs the system's opener tool with the address as its one argument. Which addresses may be opened
// at all is the caller's rule; this only refuses what the tool would read as something else.
class ToolOpener final : public Opener {
 public:
  explicit ToolOpener(ToolCommand tool) : tool_(std::move(tool)) {}
  Result<void> open(const std::string& address) override;

 private:
  ToolCommand tool_;
};

}  // namespace ordovane::platform
