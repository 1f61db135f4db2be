// The organisation's collection policy as the service sends it: read strictly, written back, read
// again equal; and the two questions asked of it never fail, whatever zone name or lists it holds.
#include "agent/policy.h"
#include "fuzz.h"

using namespace ordovane;

int fuzz_one(const uint8_t* data, size_t size) {
  auto policy = policy::parse_policy(fuzz::as_text(data, size));
  if (!policy) return 0;

  auto again = policy::parse_policy(policy::to_json_text(*policy));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *policy);

  // Instants around the epoch, a summer midday and the far end of the zone data.
  for (int64_t seconds : {0LL, 1'782'734'400LL, 4'102'444'800LL}) {
    const time::TimePoint now{std::chrono::seconds(seconds)};
    const bool open = policy->collection_enabled && policy->within_active_hours(now);
    if (!open) FUZZ_CHECK(!policy->should_collect("Terminal", std::nullopt, now));
    // What the policy excludes is never collected.
    for (const auto& app : policy->excluded_apps) FUZZ_CHECK(!policy->should_collect(app, std::nullopt, now));
    for (const auto& domain : policy->excluded_domains) FUZZ_CHECK(!policy->should_collect("Browser", domain, now));
  }
  return 0;
}
