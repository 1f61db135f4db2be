#include "shell/summary.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "agent/classify.h"
#include "agent/saas.h"

namespace ordovane::shell {
namespace {

// Sums that stay defined whatever a damaged table holds.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

json::Ordered to_ordered(const AppUsage& usage) {
  json::Ordered o;
  o["appName"] = usage.app_name;
  o["seconds"] = usage.seconds;
  if (usage.icon) o["icon"] = *usage.icon;
  return o;
}

json::Ordered to_ordered(const SaasUsage& usage) {
  json::Ordered o;
  o["name"] = usage.name;
  o["domain"] = usage.domain;
  o["seconds"] = usage.seconds;
  return o;
}

json::Ordered to_ordered(const TodaySummary& summary) {
  json::Ordered apps = json::Ordered::array();
  for (const auto& app : summary.apps) apps.push_back(to_ordered(app));
  json::Ordered saas = json::Ordered::array();
  for (const auto& service : summary.saas) saas.push_back(to_ordered(service));
  json::Ordered o;
  o["totalSeconds"] = summary.total_seconds;
  o["activeSeconds"] = summary.active_seconds;
  o["yesterdaySeconds"] = summary.yesterday_seconds;
  o["apps"] = std::move(apps);
  o["saas"] = std::move(saas);
  return o;
}

std::optional<std::string> IconCache::find(std::string_view bundle_id) const {
  std::lock_guard lock(mutex_);
  auto it = icons_.find(bundle_id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

void IconCache::store(std::string bundle_id, std::string icon) {
  std::lock_guard lock(mutex_);
  icons_.insert_or_assign(std::move(bundle_id), std::move(icon));
}

IconCache& icon_cache() {
  // Never destroyed: a summary on another thread may still use it while the process ends.
  static IconCache* cache = new IconCache;
  return *cache;
}

std::optional<std::string> resolve_icon(const std::string& bundle_id, IconCache& cache,
                                        const helper::Options& options) {
  if (auto cached = cache.find(bundle_id)) return cached;
  // Two summaries missing the same bundle at once both ask; the later store wins, which is harmless.
  auto answer = helper::icon(bundle_id, options);
  if (!answer || !answer->png) return std::nullopt;
  cache.store(bundle_id, *answer->png);
  return std::move(answer->png);
}

std::vector<SaasUsage> aggregate_saas(const std::vector<queue::Usage>& domains) {
  std::vector<SaasUsage> services;
  std::unordered_map<std::string, size_t> by_name;
  for (const auto& row : domains) {
    std::string name = saas::display_name(row.name);
    auto [it, added] = by_name.try_emplace(name, services.size());
    if (added) {
      services.push_back(SaasUsage{std::move(name), row.name, row.seconds});
    } else {
      int64_t& seconds = services[it->second].seconds;
      seconds = add_saturating(seconds, row.seconds);
    }
  }
  std::stable_sort(services.begin(), services.end(),
                   [](const SaasUsage& a, const SaasUsage& b) { return a.seconds > b.seconds; });
  if (services.size() > kSaasRows) services.resize(kSaasRows);
  return services;
}

namespace {

// Application name to bundle identifier of the running applications, asked of the helper the first
// time a row needs it and at most once per summary. A later entry with the same name wins.
class RunningApps {
 public:
  explicit RunningApps(const helper::Options& options) : options_(options) {}

  std::optional<std::string> bundle_of(const std::string& app_name) {
    if (!asked_) {
      asked_ = true;
      if (auto apps = helper::running_apps(options_)) {
        for (auto& app : *apps) bundles_.insert_or_assign(std::move(app.name), std::move(app.bundle_id));
      }
    }
    auto it = bundles_.find(app_name);
    if (it == bundles_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const helper::Options& options_;
  bool asked_ = false;
  std::unordered_map<std::string, std::string> bundles_;
};

}  // namespace

TodaySummary today_summary(agent::Agent& agent, IconCache& cache, const helper::Options& options) {
  RunningApps running(options);
  TodaySummary summary;
  for (auto& usage : agent.today_usage()) {
    if (classify::is_excluded_system_app(usage.name)) continue;
    AppUsage row{std::move(usage.name), usage.seconds, std::nullopt};
    if (summary.apps.size() < kIconRows) {
      auto bundle = agent.app_bundle(row.app_name);
      if (!bundle) {
        bundle = running.bundle_of(row.app_name);
        if (bundle) agent.remember_bundle(row.app_name, *bundle);
      }
      if (bundle) row.icon = resolve_icon(*bundle, cache, options);
    }
    summary.total_seconds = add_saturating(summary.total_seconds, row.seconds);
    summary.apps.push_back(std::move(row));
  }
  summary.active_seconds = agent.today_active_seconds();
  summary.yesterday_seconds = agent.yesterday_total();
  summary.saas = aggregate_saas(agent.today_domain_usage());
  return summary;
}

}  // namespace ordovane::shell
