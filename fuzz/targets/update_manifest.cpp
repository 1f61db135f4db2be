// The update manifest as an endpoint answers it: an offered update is newer than the running
// version, comes from this build's target (or the top level when there are no targets), and the
// manifest it keeps reads again to the same offer.
#include "framework/core/semver.h"
#include "framework/core/updater.h"
#include "fuzz.h"

using namespace ordovane;
namespace updater = ordovane::framework::updater;
namespace semver = ordovane::framework::semver;

int fuzz_one(const uint8_t* data, size_t size) {
  static const updater::Config config = [] {
    updater::Config c;
    c.endpoints = {"https://updates.invalid/{{target}}/{{arch}}/{{current_version}}"};
    c.current_version = "0.1.31";
    c.os = "linux";
    c.arch = "x86_64";
    return c;
  }();
  static const semver::Version current = *semver::parse(config.current_version);

  auto offered = updater::read_manifest(fuzz::as_text(data, size), config, current);
  if (!offered || !*offered) return 0;
  const updater::Update& update = **offered;
  std::string_view version = update.version;
  if (version.starts_with('v')) version.remove_prefix(1);
  auto parsed = semver::parse(version);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(*parsed > current);
  FUZZ_CHECK(parsed->to_string() == version);
  FUZZ_CHECK(update.target == "linux-x86_64-app" || update.target == "linux-x86_64" ||
             (update.target.empty() && !update.raw.contains("platforms")) ||
             (update.target.empty() && update.raw["platforms"].is_null()));
  FUZZ_CHECK(update.current_version == config.current_version);

  auto again = updater::read_manifest(json::dump(update.raw), config, current);
  FUZZ_CHECK(again.has_value() && again->has_value());
  FUZZ_CHECK((*again)->version == update.version && (*again)->url == update.url &&
             (*again)->signature == update.signature && (*again)->target == update.target &&
             (*again)->notes == update.notes && (*again)->date == update.date);
  return 0;
}
