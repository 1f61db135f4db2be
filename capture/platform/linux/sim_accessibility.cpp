#include "capture/platform/linux/sim_accessibility.h"

#include <fmt/format.h>

namespace vistrel::sim {
namespace {

// An application element for a process the scenario does not know: every exchange fails.
constexpr size_t kNoNode = static_cast<size_t>(-2);

const SimElement* sim_of(const platform::ElementRef& element) {
  return dynamic_cast<const SimElement*>(element.get());
}

std::optional<size_t> node_of(const platform::ElementRef& element) {
  const auto* sim = sim_of(element);
  if (sim == nullptr) return std::nullopt;
  return sim->node();
}

}  // namespace

platform::ElementRef SimAccessibility::system_wide() { return std::make_shared<SimElement>(SimElement::kSystemWide); }

platform::ElementRef SimAccessibility::application(int32_t pid) {
  return std::make_shared<SimElement>(world_.application_node(pid).value_or(kNoNode), pid);
}

void SimAccessibility::set_messaging_timeout(const platform::ElementRef& element, float seconds) {
  const auto* sim = sim_of(element);
  if (sim == nullptr) return;
  if (sim->node() == SimElement::kSystemWide) {
    world_.log_call(fmt::format("timeout system {}", seconds));
  } else if (sim->application_pid()) {
    world_.log_call(fmt::format("timeout app {} {}", *sim->application_pid(), seconds));
  } else {
    world_.log_call(fmt::format("timeout element {}", seconds));
  }
}

platform::ElementRef SimAccessibility::element_at_position(const platform::ElementRef& element, float x, float y) {
  if (!node_of(element)) return nullptr;
  auto found = world_.element_at({static_cast<double>(x), static_cast<double>(y)});
  if (!found) return nullptr;
  return std::make_shared<SimElement>(*found);
}

std::optional<platform::AXValue> SimAccessibility::copy_attribute(const platform::ElementRef& element,
                                                                  std::string_view attribute) {
  auto node = node_of(element);
  if (!node || *node == SimElement::kSystemWide) return std::nullopt;
  return world_.attribute(*node, std::string(attribute));
}

}  // namespace vistrel::sim
