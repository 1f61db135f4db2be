// The framework's updater, the self-update plug-in's (when the program updates is shell/updater.h):
// reads the update manifest from the configured endpoints, decides whether it offers a newer
// version for this build's target, downloads the archive (held in memory, with a size cap),
// verifies its minisign signature with the configured key before anything is written, and installs
// it in place of the running program's executables.
//
// One updater is made per use ("obtain the updater"); it keeps no state between calls. Installs
// are serialised process-wide by the one install lock (`InstallClaim`), which the page's plug-in
// commands and the shell's self-update both go through: a second install while one runs fails at
// once with a text. Runs on task threads; never holds a mutex across an HTTP exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "framework/core/minisign.h"
#include "framework/core/semver.h"

namespace ordovane::framework::updater {

// The answer to an install or download while another one holds the install lock.
inline constexpr std::string_view kBusyText = "another update is being installed";

// The process's install lock, held by at most one install at a time. Two installs at once would
// write over each other's executables, so a second one is refused (`kBusyText`) rather than queued:
// both would replace the same files with the same release. Safe from any thread.
class InstallClaim {
 public:
  // The claim, or nothing while another holder has it.
  static std::optional<InstallClaim> take();
  InstallClaim(InstallClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InstallClaim& operator=(InstallClaim&&) = delete;
  ~InstallClaim();

 private:
  InstallClaim() = default;
  bool held_ = true;
};

struct Config {
  std::vector<std::string> endpoints;
  std::string pubkey;  // the key file's text, base64-encoded whole (or the text itself)
  std::string current_version;
  // The target names the manifest is searched under: "{os}-{arch}-{bundle}", then "{os}-{arch}".
  std::string os;
  std::string arch;
  std::string bundle_type = "app";
  // Where the running executables are, and their names.
  std::filesystem::path install_dir;
  std::vector<std::string> executables;
  size_t max_manifest_bytes = 1 << 20;
  size_t max_archive_bytes = 256u << 20;
  size_t max_unpacked_bytes = 1024u << 20;
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(15);
};

struct Update {
  std::string version;  // as the manifest gives it
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string target;  // the key it was found under, or the top level's
  std::string url;
  std::string signature;
  json::Value raw;  // the manifest
};

// Called once with the archive's length when it has arrived, and once at the end. The program
// passes callbacks that do nothing.
using OnChunk = std::function<void(size_t received, std::optional<size_t> total)>;
using OnFinished = std::function<void()>;

class Updater {
 public:
  // Fails without endpoints, with a key that is not a minisign public key, or with a running
  // version that is not a semantic version.
  static Result<Updater> create(Config config);

  // The newer update the manifest offers, or nothing (204, or no version above the running one).
  Result<std::optional<Update>> check() const;

  // The archive's bytes, verified against the key.
  Result<std::string> download(const Update& update, const OnChunk& on_chunk = {}, const OnFinished& on_finished = {}) const;

  // Installs bytes that `download` gave (verified again first). Under the install lock.
  Result<void> install(const Update& update, std::string_view archive) const;

  // Takes the install lock before the download and lets it go when the install has ended.
  Result<void> download_and_install(const Update& update, const OnChunk& on_chunk = {},
                                    const OnFinished& on_finished = {}) const;
  // The same under a claim the caller took and keeps past the install (through a restart).
  Result<void> download_and_install(const InstallClaim& held, const Update& update, const OnChunk& on_chunk = {},
                                    const OnFinished& on_finished = {}) const;

  const Config& config() const { return config_; }

 private:
  Updater(Config config, minisign::PublicKey key, semver::Version current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}
  Result<std::string> fetch_archive(const Update& update) const;
  Result<void> verify(const Update& update, std::string_view archive) const;
  Result<void> install_verified(std::string_view archive) const;

  Config config_;
  minisign::PublicKey key_;
  semver::Version current_;
};

// What one manifest body offers a build of `config` running `current`: its update for the build's
// target, nothing when its version is not above `current`, or why the body is refused. `check`
// reads each endpoint's answer with it.
Result<std::optional<Update>> read_manifest(std::string_view body, const Config& config, const semver::Version& current);

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" filled in.
std::string fill_endpoint(std::string_view endpoint, const Config& config);

// "404 Not Found": the status and its standard reason phrase (the code alone when it has none).
std::string status_text(int status);

}  // namespace ordovane::framework::updater
