// Today's summary for the popover: the seconds recorded today per application and per web service,
// their total, today's active time and yesterday's total, read from the agent's daily tables; the
// first application rows carry the icon the outside helper gives for their bundle identifier.
//
// Called by the page command "today_summary" on the thread that answers synchronous commands (the
// page asks every few seconds). The agent's lock is taken by each of its readings on its own and is
// never held while the helper runs or while the icon cache is locked. The icon cache lives for the
// process and may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/helper.h"
#include "agent/queue.h"
#include "common/json.h"

namespace ordovane::shell {

// Rows of "apps" that may carry an icon, counted after the excluded system applications are gone;
// each such row can cost one helper run while its icon is not cached.
inline constexpr size_t kIconRows = 8;
// Web services in "saas", at most.
inline constexpr size_t kSaasRows = 6;

struct AppUsage {
  std::string app_name;  // exactly as the agent stored it
  int64_t seconds = 0;
  std::optional<std::string> icon;  // the helper's data URI; the key is left out when there is none

  bool operator==(const AppUsage&) const = default;
};

struct SaasUsage {
  std::string name;    // the service's display name, or the bare host
  std::string domain;  // the domain of the first (largest) row that gave this name
  int64_t seconds = 0;

  bool operator==(const SaasUsage&) const = default;
};

struct TodaySummary {
  int64_t total_seconds = 0;      // sum over `apps`
  int64_t active_seconds = 0;     // as the agent recorded it; excluded applications count here
  int64_t yesterday_seconds = 0;  // without the excluded system applications
  std::vector<AppUsage> apps;     // every application of today but the excluded ones, most seconds first
  std::vector<SaasUsage> saas;    // at most kSaasRows, most seconds first

  bool operator==(const TodaySummary&) const = default;
};

// Keys "totalSeconds", "activeSeconds", "yesterdaySeconds", "apps", "saas"; "appName", "seconds",
// "icon"; "name", "domain", "seconds".
json::Ordered to_ordered(const AppUsage& usage);
json::Ordered to_ordered(const SaasUsage& usage);
json::Ordered to_ordered(const TodaySummary& summary);

// Icons by bundle identifier. Only icons the helper delivered are kept, so a bundle whose icon could
// not be had is asked again next time. No limit and no eviction: the applications a person runs are
// few. Any thread; the mutex is a leaf lock, never held during a helper run.
class IconCache {
 public:
  std::optional<std::string> find(std::string_view bundle_id) const;
  void store(std::string bundle_id, std::string icon);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> icons_;  // guarded by mutex_
};

// The process's icon cache, made on first use and never destroyed.
IconCache& icon_cache();

// The icon for one bundle identifier: from `cache`, or else the helper's "icon" answer, stored in
// `cache` when it holds a "png". Nothing when the helper fails, answers badly or has no icon.
std::optional<std::string> resolve_icon(const std::string& bundle_id, IconCache& cache,
                                        const helper::Options& options = {});

// Groups (domain, seconds) rows by service name in the order the names first appear, sums their
// seconds, sorts by seconds descending (ties keep that order) and keeps the first kSaasRows.
std::vector<SaasUsage> aggregate_saas(const std::vector<queue::Usage>& domains);

// The whole summary. Never fails: a helper or database failure leaves its part empty or 0. The
// helper is asked which applications run only when one of the first kIconRows rows has no bundle
// identifier remembered; what it reports is remembered in the agent's bundle table.
TodaySummary today_summary(agent::Agent& agent, IconCache& cache = icon_cache(), const helper::Options& options = {});

}  // namespace ordovane::shell
