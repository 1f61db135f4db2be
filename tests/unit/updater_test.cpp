#include "framework/core/updater.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/base64.h"
#include "common/files.h"
#include "common/process.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_update_host.h"
#include "framework/core/plugins.h"
#include "framework/core/update_archive.h"
#include "shell/app_context.h"
#include "test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using fakes::FakeUpdateHost;
using fakes::Reply;
using fakes::TarEntry;
using framework::updater::Config;
using framework::updater::Update;
using framework::updater::Updater;
using testing::TempDir;

const std::vector<std::string> kExecutables = {"ordovane-ai-desktop", "ordovane-helper", "vistrel"};
constexpr size_t kCap = 64 * 1024;

std::vector<TarEntry> release_files(std::string_view version) {
  std::vector<TarEntry> out;
  for (const auto& name : kExecutables) out.push_back({name, fmt::format("#!/bin/sh\n# {} {}\n", name, version)});
  return out;
}

// Every file under a folder (recursively) with its bytes: what "untouched" compares.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const auto rel = std::filesystem::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() ? files::read_all(e.path()).value_or("?") : "<dir>";
  }
  return out;
}

// A release host, a signing key, and an installed program in `root/app/bin`.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = fakes::make_signing_key(keys_.path(), "release");
    auto o = fakes::make_signing_key(keys_.path(), "foreign");
    ASSERT_TRUE(k && o);
    key_ = *k;
    foreign_ = *o;
    std::filesystem::create_directories(bin());
    for (const auto& name : kExecutables) {
      testing::write_script(bin() / name, fmt::format("# {} 0.1.31", name));
    }
    before_ = snapshot(root_.path());
  }

  std::filesystem::path bin() const { return root_ / "app/bin"; }

  Config config() const {
    Config c;
    c.endpoints = {host_.manifest_url()};
    c.pubkey = base64::encode(key_.public_text);
    c.current_version = "0.1.31";
    c.os = "linux";
    c.arch = "x86_64";
    c.install_dir = bin();
    c.executables = kExecutables;
    c.max_archive_bytes = kCap;
    c.max_unpacked_bytes = 4 * kCap;
    c.check_timeout = 10s;
    c.download_timeout = 10s;
    return c;
  }

  Updater updater() const {
    auto u = Updater::create(config());
    if (!u) throw std::runtime_error(u.error());
    return *u;
  }

  std::string signature(std::string_view data, const fakes::SigningKey* with = nullptr) {
    auto s = fakes::sign(with ? *with : key_, data, keys_.path());
    if (!s) throw std::runtime_error(s.error());
    return base64::encode(*s);
  }

  // Serves `archive` signed (by default) with the release key, under "linux-x86_64-app".
  void publish(const std::string& version, const std::string& archive, std::optional<std::string> sig = std::nullopt) {
    host_.set_archive("update.tar.gz", Reply::with(200, archive));
    json::Value m = {{"version", version},
                     {"notes", "fixes"},
                     {"pub_date", "2026-01-02T03:04:05Z"},
                     {"platforms",
                      {{"linux-x86_64-app", {{"url", host_.archive_url("update.tar.gz")}, {"signature", sig ? *sig : signature(archive)}}},
                       {"darwin-aarch64-app", {{"url", "https://elsewhere.invalid/x"}, {"signature", "x"}}}}}};
    host_.set_manifest(Reply::with(200, json::dump(m)));
  }

  Result<void> check_and_install() {
    auto u = updater();
    auto found = u.check();
    if (!found) return fail(found.error());
    if (!*found) return fail("no update");
    return u.download_and_install(**found);
  }

  void expect_untouched() {
    EXPECT_EQ(snapshot(root_.path()), before_);
  }

  TempDir keys_;
  TempDir root_;
  fakes::SigningKey key_, foreign_;
  FakeUpdateHost host_;
  std::map<std::string, std::string> before_;
};

TEST_F(UpdaterTest, AValidUpdateIsVerifiedAndRenamedIntoPlace) {
  publish("0.2.0", fakes::make_tar_gz(release_files("0.2.0")));
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->current_version, "0.1.31");
  EXPECT_EQ((*found)->target, "linux-x86_64-app");
  EXPECT_EQ((*found)->notes, "fixes");
  ASSERT_TRUE(u.download_and_install(**found));

  for (const auto& name : kExecutables) {
    EXPECT_EQ(files::read_all(bin() / name), fmt::format("#!/bin/sh\n# {} 0.2.0\n", name));
    struct stat st {};
    ASSERT_EQ(::stat((bin() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
  // Nothing staged is left beside the install folder.
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "app")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"bin"});

  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), FakeUpdateHost::kManifestPath);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[1].path(), "/downloads/update.tar.gz");
  EXPECT_EQ(seen[1].header("accept"), "application/octet-stream");
}

// The update host is not the organisation's service: it may send its manifest and its archive on to
// a mirror on another host, and the signature, not the host, decides.
TEST_F(UpdaterTest, TheManifestAndTheArchiveFollowTheUpdateHostToAMirror) {
  fakes::FakeService mirror({}, {.address = "127.0.0.2"});
  const std::string archive = fakes::make_tar_gz(release_files("0.2.0"));
  const std::string manifest = json::dump(json::Value{
      {"version", "0.2.0"},
      {"platforms", {{"linux-x86_64-app", {{"url", host_.archive_url("update.tar.gz")}, {"signature", signature(archive)}}}}}});
  mirror.set_replies("GET", std::string(FakeUpdateHost::kManifestPath), {Reply::with(200, manifest)});
  mirror.set_replies("GET", "/downloads/update.tar.gz", {Reply::with(200, archive)});
  host_.set_manifest(Reply::redirect(mirror.base_url() + std::string(FakeUpdateHost::kManifestPath), 302));
  host_.set_archive("update.tar.gz", Reply::redirect(mirror.base_url() + "/downloads/update.tar.gz", 307));

  ASSERT_TRUE(check_and_install());
  EXPECT_EQ(files::read_all(bin() / "vistrel"), "#!/bin/sh\n# vistrel 0.2.0\n");
  EXPECT_EQ(host_.requests().size(), 2u);
  EXPECT_EQ(mirror.requests().size(), 2u);
}

TEST_F(UpdaterTest, AnArchiveMadeByTarAsTheReleaseNotesSayInstalls) {
  TempDir release;
  for (const auto& name : kExecutables) testing::write_script(release / name, "# made by tar");
  std::vector<std::string> args = {"-czf", (release / "update.tar.gz").string(), "-C", release.path().string()};
  args.insert(args.end(), kExecutables.begin(), kExecutables.end());
  auto tar = process::run("tar", args);
  ASSERT_TRUE(tar && tar->success()) << (tar ? tar->err : tar.error().text);
  publish("0.2.0", files::read_all(release / "update.tar.gz").value());
  ASSERT_TRUE(check_and_install());
  EXPECT_EQ(files::read_all(bin() / "vistrel"), "#!/bin/sh\n# made by tar\n");
}

TEST_F(UpdaterTest, OnlyANewerVersionForThisTargetIsOffered) {
  const std::string archive = fakes::make_tar_gz(release_files("x"));
  const std::string sig = signature(archive);
  struct Case {
    json::Value manifest;
    std::optional<std::string> offered;  // the target it was found under, when offered
    std::optional<std::string> error;
  };
  auto entry = [&](std::string url = "u") { return json::Value{{"url", url}, {"signature", sig}}; };
  const std::vector<Case> cases = {
      {{{"version", "0.1.31"}, {"platforms", {{"linux-x86_64-app", entry()}}}}, {}, {}},
      {{{"version", "0.1.30"}, {"platforms", {{"linux-x86_64-app", entry()}}}}, {}, {}},
      {{{"version", "0.1.31-rc.9"}, {"platforms", {{"linux-x86_64-app", entry()}}}}, {}, {}},
      {{{"version", "0.1.31+rebuild"}, {"platforms", {{"linux-x86_64-app", entry()}}}}, {}, {}},
      {{{"version", "0.1.32-rc.1"}, {"platforms", {{"linux-x86_64-app", entry()}}}}, "linux-x86_64-app", {}},
      {{{"version", "v1.0.0"}, {"platforms", {{"linux-x86_64", entry()}, {"linux-x86_64-app", entry("app")}}}},
       "linux-x86_64-app", {}},
      {{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", entry()}}}}, "linux-x86_64", {}},
      {{{"version", "1.0.0"}, {"url", "top"}, {"signature", sig}}, "", {}},
      // A release not newer is no update, whatever else it lacks.
      {{{"version", "0.1.0"}, {"platforms", json::Value::object()}}, {}, {}},
      {{{"version", "1.0.0"}, {"platforms", {{"darwin-x86_64-app", entry()}}}}, {},
       "the `url` field was not set on the updater response"},
      {{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64-app", {{"signature", sig}}}}}}, {},
       "the `url` field was not set on the updater response"},
      {{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64-app", {{"url", "u"}}}}}}, {},
       "the `signature` field was not set on the updater response"},
      {{{"version", "1.0.0"}, {"url", "top"}}, {}, "the `signature` field was not set on the updater response"},
      {{{"version", "1.0.0"}}, {}, "the `url` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    host_.set_manifest(Reply::with(200, json::dump(c.manifest)));
    auto found = updater().check();
    if (c.error) {
      EXPECT_EQ(found ? std::string("offered") : found.error(), *c.error) << c.manifest.dump();
      continue;
    }
    ASSERT_TRUE(found) << c.manifest.dump() << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.offered.has_value()) << c.manifest.dump();
    if (*found && c.offered) {
      EXPECT_EQ((*found)->target, *c.offered) << c.manifest.dump();
    }
  }
}

TEST_F(UpdaterTest, EveryRefusalHasItsTextAndLeavesTheInstallFolderAsItWas) {
  const std::string good = fakes::make_tar_gz(release_files("0.2.0"));
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x40;
  std::string edited_comment = *fakes::sign(key_, good, keys_.path());
  edited_comment.insert(edited_comment.find("\ntrusted comment: ") + 18, "x");

  auto with_entries = [&](std::vector<TarEntry> extra, std::vector<std::string> drop = {}) {
    auto files = release_files("0.2.0");
    std::erase_if(files, [&](const TarEntry& e) { return std::ranges::find(drop, e.name) != drop.end(); });
    files.insert(files.end(), extra.begin(), extra.end());
    return fakes::make_tar_gz(files);
  };
  const std::string refused = "update archive refused: ";

  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"500", [&] { host_.set_manifest(Reply::with(500, "oops")); },
       "update endpoint did not respond with a successful status code"},
      {"bad json", [&] { host_.set_manifest(Reply::with(200, "{\"version\":")); }, "failed to deserialize update response: "},
      {"bad version", [&] { host_.set_manifest(Reply::with(200, R"({"version":"latest"})")); },
       "failed to deserialize update response: invalid version `latest`"},
      {"missing url",
       [&] { host_.set_manifest(Reply::with(200, R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})")); },
       "the `url` field was not set on the updater response"},
      {"missing signature",
       [&] { host_.set_manifest(Reply::with(200, json::dump(json::Value{{"version", "0.2.0"}, {"url", host_.archive_url("a")}}))); },
       "the `signature` field was not set on the updater response"},
      {"404 download",
       [&] {
         publish("0.2.0", good);
         host_.set_archive("update.tar.gz", Reply::with(404, "gone"));
       },
       "Download request failed with status: 404 Not Found"},
      {"over the cap", [&] { publish("0.2.0", std::string(kCap + 1, 'z')); },
       fmt::format("the update archive is larger than the limit of {} bytes", kCap)},
      {"tampered archive", [&] { publish("0.2.0", tampered, signature(good)); },
       "update signature refused: the signature does not match the data"},
      {"foreign key", [&] { publish("0.2.0", good, signature(good, &foreign_)); },
       "update signature refused: the signature was made with key "},
      {"edited trusted comment", [&] { publish("0.2.0", good, base64::encode(edited_comment)); },
       "update signature refused: the trusted comment's signature does not match"},
      {"not a signature", [&] { publish("0.2.0", good, "bm90IGEgc2lnbmF0dXJl"); }, "update signature refused: signature: "},
      {"entry with a path", [&] { publish("0.2.0", with_entries({{"bin/vistrel", "x"}}, {"vistrel"})); },
       refused + "entry `bin/vistrel` has a path; only the executables themselves may be in it"},
      {"entry climbing out", [&] { publish("0.2.0", with_entries({{"../vistrel", "x"}}, {"vistrel"})); },
       refused + "entry `../vistrel` has a path; only the executables themselves may be in it"},
      {"symbolic link", [&] { publish("0.2.0", with_entries({{"vistrel", "", TarEntry::Kind::symlink, "/bin/sh"}}, {"vistrel"})); },
       refused + "entry `vistrel` is a link"},
      {"hard link",
       [&] { publish("0.2.0", with_entries({{"vistrel", "", TarEntry::Kind::hardlink, "ordovane-helper"}}, {"vistrel"})); },
       refused + "entry `vistrel` is a link"},
      {"folder", [&] { publish("0.2.0", with_entries({{"vistrel", "", TarEntry::Kind::directory}}, {"vistrel"})); },
       refused + "entry `vistrel/` is not a regular file"},
      {"stranger", [&] { publish("0.2.0", with_entries({{"payload", "x"}})); },
       refused + "entry `payload` is not one of the program's executables"},
      {"twice", [&] { publish("0.2.0", with_entries({{"vistrel", "again"}})); }, refused + "entry `vistrel` appears twice"},
      {"one missing", [&] { publish("0.2.0", with_entries({}, {"ordovane-helper"})); },
       refused + "the archive lacks `ordovane-helper`"},
      {"not gzip", [&] { publish("0.2.0", "plain bytes, no archive"); }, refused + "not a .tar.gz archive: "},
      {"unpacks too large", [&] { publish("0.2.0", with_entries({{"vistrel", std::string(5 * kCap, 'a')}}, {"vistrel"})); },
       refused + fmt::format("the executables unpack to more than {} bytes", 4 * kCap)},
  };
  for (const auto& c : cases) {
    c.serve();
    auto r = check_and_install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.text)) << c.name << ": " << r.error();
    expect_untouched();
  }

  host_.set_manifest(Reply::with(204));
  auto none = updater().check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(UpdaterTest, TheArchiveIsCheckedWholeBeforeAnythingIsStaged) {
  // A stranger after the three good files: the good ones must not have been written anywhere.
  auto files = release_files("0.2.0");
  files.push_back({"payload", "x"});
  const auto archive = fakes::make_tar_gz(files);
  EXPECT_FALSE(framework::update_archive::install(archive, {bin(), kExecutables, kCap}));
  expect_untouched();
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "app")) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"bin"});
}

TEST_F(UpdaterTest, TwoInstallsAtOnceRefuseTheSecond) {
  const std::string good = fakes::make_tar_gz(release_files("0.2.0"));
  publish("0.2.0", good);
  // The first download stalls half way, so the first install holds the lock while the second asks.
  Reply stall = Reply::with(200, good);
  stall.mode = fakes::Mode::stall_body;
  stall.stall_after = good.size() / 2;
  stall.headers = {{"Content-Type", "application/octet-stream"}};
  host_.set_archive("update.tar.gz", stall);

  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  Result<void> first = fail("not run");
  std::thread t([&] { first = u.download_and_install(**found); });
  ASSERT_TRUE(host_.service().wait_for_requests(2, 10s));

  EXPECT_EQ(u.download_and_install(**found), fail("another update is being installed"));
  EXPECT_EQ(u.install(**found, good), fail("another update is being installed"));
  EXPECT_EQ(host_.requests().size(), 2u);  // the second did not even download

  host_.service().stop();  // breaks the stalled download off
  t.join();
  EXPECT_FALSE(first);
  expect_untouched();

  // The lock is free again afterwards.
  FakeUpdateHost again;
  Config c = config();
  c.endpoints = {again.manifest_url()};
  again.set_archive("update.tar.gz", Reply::with(200, good));
  again.set_manifest(Reply::with(200, json::dump(json::Value{
                                          {"version", "0.2.0"}, {"url", again.archive_url("update.tar.gz")}, {"signature", signature(good)}})));
  auto later = Updater::create(c);
  ASSERT_TRUE(later);
  auto offered = later->check();
  ASSERT_TRUE(offered && *offered);
  EXPECT_TRUE(later->download_and_install(**offered));
}

TEST_F(UpdaterTest, AnUpdaterNeedsEndpointsAKeyAndAVersion) {
  Config c = config();
  c.endpoints.clear();
  EXPECT_EQ(Updater::create(c).error(), "the updater has no endpoint configured");
  c = config();
  c.pubkey = "not a key";
  EXPECT_TRUE(Updater::create(c).error().starts_with("the updater's public key is not usable: ")) << Updater::create(c).error();
  c = config();
  c.current_version = "0.1";
  EXPECT_FALSE(Updater::create(c));

  // An endpoint that nobody answers is a failure of its own; a second endpoint is tried after it.
  host_.set_manifest(Reply::with(204));
  c = config();
  c.endpoints = {"http://127.0.0.1:1/latest.json", host_.manifest_url()};
  auto u = Updater::create(c);
  ASSERT_TRUE(u);
  auto second = u->check();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  c.endpoints = {"http://127.0.0.1:1/latest.json"};
  auto alone = Updater::create(c)->check();
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().starts_with("update endpoint could not be reached: ")) << alone.error();
}

TEST(UpdaterTexts, EndpointPlaceholdersAndStatusTexts) {
  Config c;
  c.current_version = "0.1.31";
  c.os = "linux";
  c.arch = "x86_64";
  EXPECT_EQ(framework::updater::fill_endpoint("https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}?v={{current_version}}", c),
            "https://h/linux/x86_64/app/0.1.31?v=0.1.31");
  EXPECT_EQ(framework::updater::status_text(404), "404 Not Found");
  EXPECT_EQ(framework::updater::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(framework::updater::status_text(299), "299");
}

// The whole road through the framework: the page's updater commands, then the restart of the
// executable read at start-up, with the exit handling deciding.
class UpdaterPluginTest : public UpdaterTest {
 protected:
  std::shared_ptr<framework::App> build_app() {
    framework::Context context = app_context::build();
    context.updater.endpoints = {host_.manifest_url()};
    context.updater.pubkey = base64::encode(key_.public_text);
    framework::UpdaterOptions options;
    options.os = "linux";
    options.arch = "x86_64";
    options.max_archive_bytes = kCap;
    framework::Builder builder;
    builder.plugin(std::make_unique<framework::UpdaterPlugin>(options))
        .plugin(std::make_unique<framework::ProcessPlugin>())
        .executable(bin() / "ordovane-ai-desktop")
        .relaunch([this](const std::filesystem::path& exe) -> Result<void> {
          relaunched_.push_back(exe);
          return {};
        });
    auto app = framework::App::build(std::move(builder), std::move(context), backend_);
    if (!app) throw std::runtime_error(app.error());
    return *app;
  }

  std::shared_ptr<fakes::FakeBackend> backend_ = std::make_shared<fakes::FakeBackend>();
  std::vector<std::filesystem::path> relaunched_;
};

TEST_F(UpdaterPluginTest, ThePagesCommandsInstallAndTheRestartStartsTheInstalledProgram) {
  publish("0.2.0", fakes::make_tar_gz(release_files("0.2.0")));
  auto app = build_app();
  auto& loop = backend_->fake_loop();

  auto check = fakes::page_invoke(*app, "plugin:updater|check");
  ASSERT_TRUE(loop.run_until([&] { return check->answers > 0; }));
  ASSERT_TRUE(check->answer && *check->answer) << (check->answer ? check->answer->error() : "");
  auto meta = json::parse(check->answer->value().text);
  ASSERT_TRUE(meta);
  EXPECT_EQ((*meta)["version"], "0.2.0");
  EXPECT_EQ((*meta)["currentVersion"], "0.1.31");
  EXPECT_EQ((*meta)["date"], "2026-01-02T03:04:05Z");
  EXPECT_EQ((*meta)["body"], "fixes");

  auto install = fakes::page_invoke(*app, "plugin:updater|download_and_install", {{"rid", (*meta)["rid"]}});
  ASSERT_TRUE(loop.run_until([&] { return install->answers > 0; }));
  EXPECT_EQ(install->answer->value().text, "null");
  EXPECT_EQ(files::read_all(bin() / "vistrel"), "#!/bin/sh\n# vistrel 0.2.0\n");

  auto bogus = fakes::page_invoke(*app, "plugin:updater|install", *json::parse(R"({"rid":999})"));
  ASSERT_TRUE(loop.run_until([&] { return bogus->answers > 0; }));
  EXPECT_EQ(bogus->answer->error(), "resource id 999 is invalid");

  // The relaunch the page asks for next goes through the exit handling, which lets it go.
  std::vector<int> exit_codes;
  auto restart = fakes::page_invoke(*app, "plugin:process|restart");
  auto ran = app->run([&](framework::App&, framework::RunEvent& e) {
    if (e.kind == framework::RunEventKind::exit_requested) exit_codes.push_back(e.exit_request->code());
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(exit_codes, std::vector<int>{framework::kRestartExitCode});
  EXPECT_EQ(relaunched_, std::vector<std::filesystem::path>{bin() / "ordovane-ai-desktop"});
  EXPECT_EQ(restart->answers, 0);  // a restart that goes ahead is never answered
}

TEST_F(UpdaterPluginTest, AnInstallThatAsksForARestartLearnsThatItWasCancelled) {
  publish("0.2.0", fakes::make_tar_gz(release_files("0.2.0")));
  auto app = build_app();
  std::optional<Result<void>> restarted;
  int prevented = 0;
  // What the shell's install command does on its task: obtain, check, install, restart.
  ASSERT_TRUE(app->spawn([&, app] {
    auto u = framework::obtain_updater(*app);
    auto found = u->check();
    auto installed = u->download_and_install(**found);
    if (!installed) throw std::runtime_error(installed.error());
    auto r = app->restart();
    app->post([&restarted, app, r] {
      restarted = r;
      app->request_exit(3);
    });
  }));
  auto ran = app->run([&](framework::App&, framework::RunEvent& e) {
    if (e.kind != framework::RunEventKind::exit_requested) return;
    if (e.exit_request->is_restart()) {
      ++prevented;
      e.exit_request->prevent();  // a capture program that would not stop
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 3);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(*restarted, fail("cancelled"));
  EXPECT_EQ(prevented, 1);
  EXPECT_TRUE(relaunched_.empty());
  EXPECT_EQ(files::read_all(bin() / "ordovane-helper"), "#!/bin/sh\n# ordovane-helper 0.2.0\n");
}

}  // namespace
}  // namespace ordovane
