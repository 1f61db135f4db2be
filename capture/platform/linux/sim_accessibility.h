// The stand-in's accessibility: the scenario's element trees with typed attribute values. Messaging
// time-outs are logged ("timeout system 0.3", "timeout app 501 0.2"); an application marked
// unresponsive fails every exchange, as one that lets its time-out pass.
#pragma once

#include "capture/platform/accessibility.h"
#include "capture/platform/linux/world.h"

namespace vistrel::sim {

class SimAccessibility final : public platform::Accessibility {
 public:
  explicit SimAccessibility(World& world) : world_(world) {}
  platform::ElementRef system_wide() override;
  platform::ElementRef application(int32_t pid) override;
  void set_messaging_timeout(const platform::ElementRef& element, float seconds) override;
  platform::ElementRef element_at_position(const platform::ElementRef& element, float x, float y) override;
  std::optional<platform::AXValue> copy_attribute(const platform::ElementRef& element,
                                                  std::string_view attribute) override;

 private:
  World& world_;
};

}  // namespace vistrel::sim
