// Today's summary, which the page asks for every 5 seconds, over a queue file holding 14 days of a
// busy person's totals (60 applications and 200 web domains a day, every bundle remembered).
//
// - Warm: every icon cached and every bundle remembered, so no helper runs at all: the agent's
//   readings, the grouping of the web services and the JSON the page receives.
// - One unknown application among the first eight rows: the running applications are asked of the
//   (fake) helper on every summary, one process start each time.
// - The grouping of one day's 200 domains into web services on its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "common/json.h"
#include "common/process.h"
#include "common/time.h"
#include "fakes/fake_helper_script.h"
#include "shell/summary.h"
#include "unit/test_support.h"

namespace {

using namespace ordovane;

constexpr int kDays = 14;
constexpr int kApps = 60;
constexpr int kDomains = 200;

const time::TimePoint kNow = time::utc(2025, 6, 14, 12, 0, 0);

std::string app_name(int i) { return "Application " + std::to_string(i); }

// A queue file with `kDays` days up to and including today, written through the queue itself.
std::shared_ptr<agent::Agent> busy_agent(const std::filesystem::path& dir, time::Clock& clock, bool remember_all) {
  auto queue = queue::Queue::open(dir / "queue.sqlite3");
  auto filled = queue.batch([&] {
    for (int day = kDays - 1; day >= 0; --day) {
      const std::string date = time::local_date(kNow - std::chrono::hours(24 * day));
      for (int i = 0; i < kApps; ++i) (void)queue.record_usage(date, app_name(i), 3600 - i * 50 + day);
      for (int i = 0; i < kDomains; ++i) {
        // A third of the hosts belong to known services, several hosts to one service.
        const std::string n = std::to_string(i);
        const std::string host = i % 3 == 0 ? "team" + n + ".slack.com" : "site" + n + ".example";
        (void)queue.record_domain_usage(date, host, 1800 - i * 7);
      }
      (void)queue.record_active_seconds(date, 30000);
    }
    for (int i = 0; i < kApps; ++i) {
      if (remember_all || i != 3) (void)queue.set_app_bundle(app_name(i), "com.example.app" + std::to_string(i));
    }
  });
  if (!filled) std::abort();
  auto agent = agent::Agent::create("https://api.example.test", std::move(queue), std::nullopt, clock);
  agent->set_running();
  return agent;
}

void BM_TodaySummaryWarm(benchmark::State& state) {
  ::setenv("TZ", "UTC", 1);
  testing::TempDir dir;
  time::ManualClock clock(kNow);
  auto agent = busy_agent(dir.path(), clock, true);
  shell::IconCache icons;
  for (int i = 0; i < kApps; ++i) icons.store("com.example.app" + std::to_string(i), "data:image/png;base64,AAAA");
  // No helper where the summary looks: any run it attempted would fail at once.
  const helper::Options nowhere{.dir = dir.path() / "no-helper"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto summary = shell::today_summary(*agent, icons, nowhere);
    bytes = json::dump(shell::to_ordered(summary)).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TodaySummaryWarm)->Unit(benchmark::kMillisecond);

void BM_TodaySummaryAsksRunningApps(benchmark::State& state) {
  ::setenv("TZ", "UTC", 1);
  testing::TempDir dir;
  fakes::FakeHelperScript helper(dir / "helper.json");
  helper.answer_text("running-apps", R"([{"name":"Finder","bundleId":"com.apple.finder"}])");
  time::ManualClock clock(kNow);
  auto agent = busy_agent(dir.path(), clock, false);
  shell::IconCache icons;
  for (int i = 0; i < kApps; ++i) icons.store("com.example.app" + std::to_string(i), "data:image/png;base64,AAAA");
  const helper::Options beside{.dir = process::executable_dir().value_or("")};
  for (auto _ : state) benchmark::DoNotOptimize(shell::today_summary(*agent, icons, beside));
}
BENCHMARK(BM_TodaySummaryAsksRunningApps)->Unit(benchmark::kMillisecond);

void BM_AggregateSaas(benchmark::State& state) {
  std::vector<ordovane::queue::Usage> rows;
  for (int i = 0; i < kDomains; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({i % 3 == 0 ? "team" + n + ".slack.com" : "site" + n + ".example", 1800 - i * 7});
  }
  for (auto _ : state) benchmark::DoNotOptimize(ordovane::shell::aggregate_saas(rows));
}
BENCHMARK(BM_AggregateSaas)->Unit(benchmark::kMillisecond);

}  // namespace
