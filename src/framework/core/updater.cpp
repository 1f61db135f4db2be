#include "framework/core/updater.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <utility>

#include "common/http.h"
#include "common/time.h"
#include "framework/core/update_archive.h"

namespace ordovane::framework::updater {
namespace {

// The update host is not the organisation's service, and it may hand its manifest and archives on
// to a mirror or storage host. An archive is trusted by its signature, checked before anything is
// written, not by the host that served it; no request of the updater carries a credential.
constexpr http::RedirectScope kUpdateRedirects = http::RedirectScope::any_origin;

// Held by the install that runs (`InstallClaim`).
std::atomic<bool> g_installing{false};

std::string deserialize_error(std::string_view why) { return fmt::format("failed to deserialize update response: {}", why); }

struct Platform {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

Result<Platform> read_platform(const json::Value& v) {
  json::Reader r(v);
  Platform p{r.opt_text("url"), r.opt_text("signature")};
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

Result<std::vector<std::pair<std::string, Platform>>> read_platforms(const json::Value& v) {
  if (!v.is_object()) return fail(json::Reader::type_error(v, "a map"));
  std::vector<std::pair<std::string, Platform>> out;
  for (const auto& [key, value] : v.items()) {
    auto p = read_platform(value);
    if (!p) return fail(fmt::format("{} for platform `{}`", p.error(), key));
    out.emplace_back(key, std::move(*p));
  }
  return out;
}

struct Release {
  std::string version_text;
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::vector<std::pair<std::string, Platform>>> platforms;
  Platform top;
  json::Value raw;
};

Result<Release> read_release(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(deserialize_error(value.error()));
  json::Reader r(*value);
  Release rel;
  rel.version_text = r.text("version");
  rel.notes = r.opt_text("notes");
  rel.pub_date = r.opt_text("pub_date");
  rel.platforms = r.optional("platforms", read_platforms);
  rel.top = Platform{r.opt_text("url"), r.opt_text("signature")};
  if (auto done = r.finish(); !done) return fail(deserialize_error(done.error()));
  std::string_view version = rel.version_text;
  if (version.starts_with('v')) version.remove_prefix(1);
  auto parsed = semver::parse(version);
  if (!parsed) return fail(deserialize_error(parsed.error()));
  rel.version = std::move(*parsed);
  if (rel.pub_date && !time::parse_rfc3339(*rel.pub_date)) {
    return fail(deserialize_error(fmt::format("`pub_date` `{}` is not an RFC 3339 time", *rel.pub_date)));
  }
  rel.raw = std::move(*value);
  return rel;
}

Result<Update> pick(const Release& rel, const Config& config) {
  Update u;
  u.version = rel.version_text;
  u.current_version = config.current_version;
  u.date = rel.pub_date;
  u.notes = rel.notes;
  u.raw = rel.raw;
  const Platform* found = nullptr;
  if (rel.platforms) {
    for (const std::string& key : {fmt::format("{}-{}-{}", config.os, config.arch, config.bundle_type),
                                   fmt::format("{}-{}", config.os, config.arch)}) {
      auto it = std::ranges::find(*rel.platforms, key, &std::pair<std::string, Platform>::first);
      if (it != rel.platforms->end()) {
        found = &it->second;
        u.target = key;
        break;
      }
    }
  } else {
    found = &rel.top;
  }
  if (found == nullptr || !found->url) return fail("the `url` field was not set on the updater response");
  if (!found->signature) return fail("the `signature` field was not set on the updater response");
  u.url = *found->url;
  u.signature = *found->signature;
  return u;
}

Result<std::optional<Update>> offer(const Release& rel, const Config& config, const semver::Version& current) {
  if (!(rel.version > current)) return std::nullopt;
  auto update = pick(rel, config);
  if (!update) return fail(update.error());
  return std::optional<Update>(std::move(*update));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<InstallClaim> InstallClaim::take() {
  if (g_installing.exchange(true)) return std::nullopt;
  return InstallClaim();
}

InstallClaim::~InstallClaim() {
  if (held_) g_installing.store(false);
}

Result<std::optional<Update>> read_manifest(std::string_view body, const Config& config, const semver::Version& current) {
  auto release = read_release(body);
  if (!release) return fail(release.error());
  return offer(*release, config, current);
}

std::string fill_endpoint(std::string_view endpoint, const Config& config) {
  std::string out(endpoint);
  replace_all(out, "{{current_version}}", config.current_version);
  replace_all(out, "{{target}}", config.os);
  replace_all(out, "{{arch}}", config.arch);
  replace_all(out, "{{bundle_type}}", config.bundle_type);
  return out;
}

std::string status_text(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 41> kReasons{{
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {511, "Network Authentication Required"},
  }};
  auto it = std::ranges::find(kReasons, status, &std::pair<int, std::string_view>::first);
  if (it == kReasons.end()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, it->second);
}

Result<Updater> Updater::create(Config config) {
  if (config.endpoints.empty()) return fail("the updater has no endpoint configured");
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return fail(fmt::format("the updater's public key is not usable: {}", key.error()));
  auto current = semver::parse(config.current_version);
  if (!current) return fail(fmt::format("the running version is not usable: {}", current.error()));
  if (config.install_dir.empty() || config.executables.empty()) return fail("the updater has no install folder");
  return Updater(std::move(config), *key, std::move(*current));
}

Result<std::optional<Update>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    http::Request request;
    request.url = fill_endpoint(endpoint, config_);
    request.headers = {{"Accept", "application/json"}};
    request.timeout = config_.check_timeout;
    request.max_body = config_.max_manifest_bytes;
    request.redirect_scope = kUpdateRedirects;
    auto answer = http::perform(request);
    if (!answer) {
      const auto& e = answer.error();
      if (e.kind == http::Error::Kind::status) {
        last_error = "update endpoint did not respond with a successful status code";
      } else if (e.over_limit) {
        last_error = fmt::format("the update response is larger than {} bytes", config_.max_manifest_bytes);
      } else {
        last_error = fmt::format("update endpoint could not be reached: {}", e.message);
      }
      continue;
    }
    if (answer->status == 204) return std::nullopt;
    if (answer->status < 200 || answer->status > 299) {
      last_error = "update endpoint did not respond with a successful status code";
      continue;
    }
    auto release = read_release(answer->body);
    if (!release) {
      last_error = release.error();
      continue;
    }
    return offer(*release, config_, current_);
  }
  return fail(last_error);
}

Result<std::string> Updater::fetch_archive(const Update& update) const {
  http::Request request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout = config_.download_timeout;
  request.max_body = config_.max_archive_bytes;
  request.redirect_scope = kUpdateRedirects;
  auto answer = http::perform(request);
  if (!answer) {
    const auto& e = answer.error();
    if (e.kind == http::Error::Kind::status) return fail(fmt::format("Download request failed with status: {}", status_text(e.status)));
    if (e.over_limit) return fail(fmt::format("the update archive is larger than the limit of {} bytes", config_.max_archive_bytes));
    return fail(fmt::format("update download failed: {}", e.message));
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail(fmt::format("Download request failed with status: {}", status_text(answer->status)));
  }
  return std::move(answer->body);
}

Result<void> Updater::verify(const Update& update, std::string_view archive) const {
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) return fail(fmt::format("update signature refused: {}", signature.error()));
  if (auto ok = minisign::verify(key_, *signature, archive); !ok) return fail(fmt::format("update signature refused: {}", ok.error()));
  return {};
}

Result<std::string> Updater::download(const Update& update, const OnChunk& on_chunk, const OnFinished& on_finished) const {
  auto archive = fetch_archive(update);
  if (!archive) return fail(archive.error());
  if (on_chunk) on_chunk(archive->size(), archive->size());
  if (on_finished) on_finished();
  if (auto ok = verify(update, *archive); !ok) return fail(ok.error());
  return archive;
}

Result<void> Updater::install_verified(std::string_view archive) const {
  return update_archive::install(archive, {config_.install_dir, config_.executables, config_.max_unpacked_bytes});
}

Result<void> Updater::install(const Update& update, std::string_view archive) const {
  auto claim = InstallClaim::take();
  if (!claim) return fail(std::string(kBusyText));
  if (auto ok = verify(update, archive); !ok) return fail(ok.error());
  return install_verified(archive);
}

Result<void> Updater::download_and_install(const Update& update, const OnChunk& on_chunk,
                                           const OnFinished& on_finished) const {
  // Claimed before the download: a second install is refused at once rather than after fetching
  // the same archive again.
  auto claim = InstallClaim::take();
  if (!claim) return fail(std::string(kBusyText));
  return download_and_install(*claim, update, on_chunk, on_finished);
}

Result<void> Updater::download_and_install(const InstallClaim&, const Update& update, const OnChunk& on_chunk,
                                           const OnFinished& on_finished) const {
  auto archive = download(update, on_chunk, on_finished);
  if (!archive) return fail(archive.error());
  return install_verified(*archive);
}

}  // namespace ordovane::framework::updater
