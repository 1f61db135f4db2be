// The stand-in's screen pictures: synthetic images of the scenario's displays (their colour, with
// the pointer drawn as a small dark square), an area-averaging redraw, and JPEG encoding with the
// encoder both programs share. Without screen recording the shareable content cannot be read, as
// on the real system. The scenario's knobs make a step fail on chosen attempts or make a capture
// slow.
// Captures are logged ("capture 1 2880x1800 cursor").
// Called from the screenshot worker.
#pragma once

#include "capture/platform/permissions.h"
#include "capture/platform/screen.h"
#include "capture/platform/linux/world.h"

namespace vistrel::sim {

class SimScreenCapture final : public platform::ScreenCapture {
 public:
  // `permissions` must be safe to ask from the screenshot worker.
  SimScreenCapture(World& world, platform::Permissions& permissions) : world_(world), permissions_(permissions) {}
  ordovane::Result<std::vector<platform::Display>> displays() override;
  ordovane::Result<platform::Image> capture(const platform::Display& display, int64_t width, int64_t height,
                                            bool shows_cursor) override;

 private:
  World& world_;
  platform::Permissions& permissions_;
};

class SimImaging final : public platform::Imaging {
 public:
  explicit SimImaging(World& world) : world_(world) {}
  std::optional<platform::Image> redraw(const platform::Image& image, int64_t width, int64_t height) override;
  ordovane::Result<std::string> encode_jpeg(const platform::Image& image, double quality) override;

 private:
  World& world_;
};

}  // namespace vistrel::sim
