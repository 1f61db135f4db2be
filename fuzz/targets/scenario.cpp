// The capture program's scenario file: read strictly, then played as the stand-in desktop and
// walked by the accessibility probe, whose every answer stays within its bounds whatever tree,
// references and values the file describes.
#include "capture/core/ax_probe.h"
#include "capture/platform/linux/scenario.h"
#include "capture/platform/linux/sim_platform.h"
#include "common/text.h"
#include "fuzz.h"

using namespace ordovane;

namespace {

bool within(const std::optional<std::string>& text, size_t bound) {
  return !text || text::code_points(*text) <= bound;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  auto scenario = vistrel::sim::parse_scenario(fuzz::as_text(data, size));
  if (!scenario) return 0;
  (void)scenario->end_ms();
  for (int64_t attempt : {1, 2, 3}) (void)scenario->screenshot.capture_fails.strikes(attempt);
  // The file may name any file for the call log; the fuzzer must not write there.
  scenario->call_log.reset();

  std::vector<int32_t> pids;
  for (const auto& app : scenario->apps) pids.push_back(app.pid);
  const std::optional<int32_t> front = scenario->front;
  const auto pointer = scenario->pointer.value_or(vistrel::platform::Point{10, 10});

  vistrel::sim::SimPlatform sim(std::move(*scenario), std::nullopt);
  vistrel::AXProbe probe(sim.platform().accessibility);
  if (auto target = probe.element_at(pointer, front)) {
    using P = vistrel::AXProbe;
    FUZZ_CHECK(within(target->role, P::kMaxNameLength));
    FUZZ_CHECK(within(target->label, P::kMaxLabelLength));
    FUZZ_CHECK(within(target->help, P::kMaxTextLength));
    FUZZ_CHECK(within(target->window_title, P::kMaxTextLength));
    FUZZ_CHECK(target->path.size() <= static_cast<size_t>(P::kMaxAncestors));
    FUZZ_CHECK(target->nearby_text.size() <= P::kNearbyTexts);
    if (target->secure) FUZZ_CHECK(!target->label);
  }
  for (int32_t pid : pids) {
    FUZZ_CHECK(within(probe.front_window_title(pid), vistrel::AXProbe::kMaxTextLength));
    FUZZ_CHECK(within(probe.front_url(pid), vistrel::AXProbe::kMaxUrlLength));
  }
  return 0;
}
