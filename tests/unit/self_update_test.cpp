#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "common/files.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_update_host.h"
#include "framework/core/plugins.h"
#include "shell/app_context.h"
#include "shell/updater.h"
#include "test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using framework::updater::Config;
using framework::updater::Updater;
using testing::TempDir;

const std::vector<std::string> kExecutables = {"ordovane-ai-desktop", "ordovane-helper", "vistrel"};

// Lines the task writes, with a handshake for the test waiting on another thread.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) { add(line); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The transfer library's timing ("after 1 ms") differs between two attempts.
std::string without_timing(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

// A release host with a signing key and an installed program whose version is 0.1.31.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = fakes::make_signing_key(keys_.path(), "release");
    ASSERT_TRUE(k) << k.error();
    key_ = *k;
    std::filesystem::create_directories(bin());
    for (const auto& name : kExecutables) testing::write_script(bin() / name, "# 0.1.31");
  }

  std::filesystem::path bin() const { return root_ / "bin"; }

  Config config() const {
    Config c;
    c.endpoints = {endpoint_.empty() ? host_.manifest_url() : endpoint_};
    c.pubkey = base64::encode(key_.public_text);
    c.current_version = "0.1.31";
    c.os = "linux";
    c.arch = "x86_64";
    c.install_dir = bin();
    c.executables = kExecutables;
    c.check_timeout = 10s;
    c.download_timeout = 10s;
    return c;
  }

  // The updater over the fake host, and a restart that is counted (and answers `restart_`).
  shell::UpdateHost update_host() {
    return shell::UpdateHost{
        [this]() -> Result<Updater> {
          if (unavailable_) return fail(*unavailable_);
          return Updater::create(config());
        },
        [this]() -> Result<void> {
          ++restarts_;
          if (restart_wait_) restart_wait_();
          return restart_;
        },
    };
  }

  void publish(const std::string& version, bool good_signature = true) {
    const std::string archive = fakes::make_tar_gz({{"ordovane-ai-desktop", "#!/bin/sh\n# " + version + "\n"},
                                                    {"ordovane-helper", "#!/bin/sh\n"},
                                                    {"vistrel", "#!/bin/sh\n"}});
    auto sig = fakes::sign(key_, good_signature ? archive : archive + "tampered", keys_.path());
    ASSERT_TRUE(sig) << sig.error();
    host_.set_archive("update.tar.gz", Reply::with(200, archive));
    json::Value m = {{"version", version},
                     {"platforms",
                      {{"linux-x86_64-app", {{"url", host_.archive_url("update.tar.gz")}, {"signature", base64::encode(*sig)}}}}}};
    host_.set_manifest(Reply::with(200, json::dump(m)));
  }

  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : host_.requests()) n += r.path() == "/downloads/update.tar.gz";
    return n;
  }
  size_t manifest_fetches() const {
    size_t n = 0;
    for (const auto& r : host_.requests()) n += r.path() == fakes::FakeUpdateHost::kManifestPath;
    return n;
  }
  std::string installed() const { return files::read_all(bin() / "ordovane-ai-desktop").value_or("?"); }

  TempDir keys_;
  TempDir root_;
  fakes::SigningKey key_;
  fakes::FakeUpdateHost host_;
  std::string endpoint_;
  std::optional<std::string> unavailable_;
  Result<void> restart_;
  std::function<void()> restart_wait_;
  std::atomic<int> restarts_{0};
  Lines lines_;
};

TEST_F(SelfUpdateTest, NoUpdateAnswersFalseRejectsTheInstallAndWritesNothing) {
  host_.set_manifest(Reply::with(204, ""));
  auto info = shell::check_update(update_host());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(json::dump(shell::to_ordered(*info)), R"({"available":false,"current_version":"0.1.31","latest_version":null})");

  auto install = shell::install_offered_update(update_host());
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "利用可能な更新がありません");

  shell::auto_update_cycle(update_host(), lines_.sink());
  EXPECT_TRUE(lines_.all().empty());
  EXPECT_EQ(manifest_fetches(), 3u);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(installed(), "#!/bin/sh\n# 0.1.31\n");
}

TEST_F(SelfUpdateTest, AnOfferedUpdateIsReportedThenInstalledAndTheRestartAskedFor) {
  publish("0.2.0");
  auto info = shell::check_update(update_host());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(json::dump(shell::to_ordered(*info)), R"({"available":true,"current_version":"0.1.31","latest_version":"0.2.0"})");
  EXPECT_EQ(downloads(), 0u);  // a check installs nothing

  shell::auto_update_cycle(update_host(), lines_.sink());
  EXPECT_TRUE(lines_.all().empty());
  EXPECT_EQ(installed(), "#!/bin/sh\n# 0.2.0\n");
  EXPECT_EQ(restarts_, 1);

  // The page's install fetches the manifest itself and does the same.
  publish("0.3.0");
  ASSERT_TRUE(shell::install_offered_update(update_host()));
  EXPECT_EQ(installed(), "#!/bin/sh\n# 0.3.0\n");
  EXPECT_EQ(restarts_, 2);
}

TEST_F(SelfUpdateTest, FailuresReachThePageUnchangedAndTheLogBehindTheirPrefix) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string prefix;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"unavailable", [this] { unavailable_ = "the self-update plug-in is not registered"; }, "updater unavailable: ",
       "the self-update plug-in is not registered"},
      {"unreachable", [this] { endpoint_ = "http://127.0.0.1:1/desktop/latest/latest.json"; }, "auto-update check failed: ", ""},
      {"server error", [this] { host_.set_manifest(Reply::with(500, "")); }, "auto-update check failed: ",
       "update endpoint did not respond with a successful status code"},
      {"bad signature", [this] { publish("0.2.0", /*good_signature=*/false); }, "auto-update install failed: ", ""},
      {"download refused",
       [this] {
         publish("0.2.0");
         host_.set_archive("update.tar.gz", Reply::with(404, "gone"));
       },
       "auto-update install failed: ", "Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unavailable_.reset();
    endpoint_.clear();
    host_.set_manifest(Reply::with(204, ""));
    c.arrange();
    Lines lines;
    shell::auto_update_cycle(update_host(), lines.sink());
    auto written = lines.all();
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(written[0].rfind(c.prefix, 0), 0u) << written[0];
    const std::string text = written[0].substr(c.prefix.size());
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;

    auto page = shell::install_offered_update(update_host());
    ASSERT_FALSE(page);
    EXPECT_EQ(without_timing(page.error()), without_timing(text));
    if (c.prefix != "auto-update install failed: ") {
      auto check = shell::check_update(update_host());
      ASSERT_FALSE(check);
      EXPECT_EQ(without_timing(check.error()), without_timing(text));
    }
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(installed(), "#!/bin/sh\n# 0.1.31\n");
  }
}

TEST_F(SelfUpdateTest, ASecondInstallWhileOneIsUnderWayFailsAtOnceWithoutDownloading) {
  publish("0.2.0");
  std::mutex m;
  std::condition_variable cv;
  bool in_restart = false, release = false;
  restart_ = fail("cancelled");
  restart_wait_ = [&] {
    std::unique_lock lock(m);
    in_restart = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Result<void> first;
  std::thread t([&] { first = shell::install_offered_update(update_host()); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return in_restart; }));
  }
  const size_t before = downloads();
  auto second = shell::install_offered_update(update_host());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), shell::kInstallBusyText);
  shell::auto_update_cycle(update_host(), lines_.sink());
  EXPECT_EQ(lines_.all(), std::vector<std::string>{"auto-update install failed: another update is being installed"});
  // One lock: the page's own plug-in install is refused by the same claim.
  auto direct = Updater::create(config());
  ASSERT_TRUE(direct) << direct.error();
  auto offered = direct->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ(direct->download_and_install(**offered), fail(std::string(shell::kInstallBusyText)));
  EXPECT_EQ(downloads(), before);
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  t.join();
  ASSERT_FALSE(first);
  // Let go with the refused restart, so the next install may run.
  restart_wait_ = nullptr;
  restart_ = {};
  EXPECT_TRUE(shell::install_offered_update(update_host()));
}

// The application's own updater and restart: the exit handling cancels every restart, so the
// page's install is rejected and the periodic task goes on to its next cycle.
TEST_F(SelfUpdateTest, ACancelledRestartRejectsTheInstallAndThePeriodicTaskGoesOn) {
  publish("0.2.0");
  auto backend = std::make_shared<fakes::FakeBackend>();
  auto context = app_context::build();
  context.updater.endpoints = {host_.manifest_url()};
  context.updater.pubkey = base64::encode(key_.public_text);
  framework::UpdaterOptions options;
  options.os = "linux";
  options.arch = "x86_64";
  framework::Builder builder;
  builder.plugin(std::make_unique<framework::UpdaterPlugin>(options));
  builder.executable(bin() / "ordovane-ai-desktop").relaunch([](const std::filesystem::path&) -> Result<void> {
    ADD_FAILURE() << "relaunched";
    return {};
  });
  auto built = framework::App::build(std::move(builder), std::move(context), backend);
  ASSERT_TRUE(built) << built.error();
  auto app = *built;

  auto answer = shell::check_for_update(*app);  // may be asked on any thread but the restart's
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, R"({"available":true,"current_version":"0.1.31","latest_version":"0.2.0"})");

  time::ManualClock clock(time::utc(2026, 1, 1));
  time::Stopper stopper;
  Result<void> page;
  int cancelled = 0;
  std::vector<std::string> written;
  std::thread worker([&] {
    page = shell::install_update(*app);
    std::thread task([&] {
      shell::AutoUpdateOptions o;
      o.clock = &clock;
      o.stopper = &stopper;
      o.log = lines_.sink();
      shell::auto_update_loop(shell::app_update_host(*app), o);
    });
    lines_.wait_for(1);
    clock.wait_for_waiters(1);
    clock.advance(shell::kAutoUpdateInterval - 1s);
    EXPECT_EQ(lines_.all().size(), 1u);  // still waiting
    clock.advance(1s);
    written = lines_.wait_for(2);
    stopper.stop();
    task.join();
    app->request_exit(0);
  });
  auto code = app->run([&](framework::App&, framework::RunEvent& e) {
    if (e.kind == framework::RunEventKind::exit_requested && e.exit_request->is_restart()) {
      ++cancelled;
      e.exit_request->prevent();
    }
  });
  worker.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().find("the restart was refused: cancelled"), std::string::npos) << page.error();
  EXPECT_EQ(written, (std::vector<std::string>{"auto-update restart cancelled: cancelled", "auto-update restart cancelled: cancelled"}));
  EXPECT_EQ(cancelled, 3);
  EXPECT_EQ(installed(), "#!/bin/sh\n# 0.2.0\n");
}

}  // namespace
}  // namespace ordovane
