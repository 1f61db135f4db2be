// The update host, faked for tests: the update manifest and the archives served over loopback
// HTTP (through the fake service's scripted routes, which also record every request), plus what a
// release makes: .tar.gz archives (well-formed or not) and minisign keys and signatures made by the
// real `minisign` tool. Safe from any thread, like the fake service.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fakes/fake_service.h"

namespace ordovane::fakes {

struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink };
  TarEntry(std::string name, std::string content = {}, Kind kind = Kind::file, std::string link = {})
      : name(std::move(name)), content(std::move(content)), kind(kind), link(std::move(link)) {}
  std::string name;
  std::string content;  // for files
  Kind kind = Kind::file;
  std::string link;  // target of a link
};

// A gzip-compressed tar of the entries, in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;  // the public-key file's text
};

// A new key pair made by `minisign -G` in `dir` (no password).
Result<SigningKey> make_signing_key(const std::filesystem::path& dir, std::string_view name);

// The signature file's text for `data`, made by `minisign -S` (prehashed, or legacy with `legacy`);
// `scratch` is a folder for the tool's files. An empty trusted comment leaves the tool's own.
Result<std::string> sign(const SigningKey& key, std::string_view data, const std::filesystem::path& scratch,
                         bool legacy = false, std::string_view trusted_comment = {});

class FakeUpdateHost {
 public:
  static constexpr std::string_view kManifestPath = "/desktop/latest/latest.json";

  std::string manifest_url() const { return service_.base_url() + std::string(kManifestPath); }
  // "{base}/downloads/{name}"
  std::string archive_url(std::string_view name) const;

  void set_manifest(Reply reply) { service_.set_replies("GET", std::string(kManifestPath), {std::move(reply)}); }
  void set_archive(std::string_view name, Reply reply);

  std::vector<RecordedRequest> requests() const { return service_.requests(); }
  FakeService& service() { return service_; }

 private:
  FakeService service_;
};

}  // namespace ordovane::fakes
