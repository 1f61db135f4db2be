#include "fakes/fake_update_host.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "common/files.h"
#include "common/process.h"

namespace ordovane::fakes {

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string out;
  auto write = [](archive*, void* user, const void* buffer, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), 0755);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    if (e.kind == TarEntry::Kind::file && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
  }
  archive_write_close(a.get());
  return out;
}

Result<SigningKey> make_signing_key(const std::filesystem::path& dir, std::string_view name) {
  SigningKey key{dir / fmt::format("{}.pub", name), dir / fmt::format("{}.key", name), {}};
  auto made = process::run("minisign", {"-G", "-f", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  if (!made) return fail(made.error().text);
  if (!made->success()) return fail(fmt::format("minisign -G: {}: {}", made->describe(), made->err));
  auto text = files::read_all(key.public_file);
  if (!text) return fail(text.error());
  key.public_text = std::move(*text);
  return key;
}

Result<std::string> sign(const SigningKey& key, std::string_view data, const std::filesystem::path& scratch, bool legacy,
                         std::string_view trusted_comment) {
  const auto file = scratch / "signed-data";
  const auto signature = scratch / "signed-data.minisig";
  if (auto w = files::write_atomic(file, data); !w) return fail(w.error());
  std::vector<std::string> args = {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", signature.string()};
  if (legacy) args.push_back("-l");
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.emplace_back(trusted_comment);
  }
  process::Options options;
  options.input = std::string();  // the tool would otherwise wait for a password on the terminal
  auto signed_ = process::run("minisign", args, options);
  if (!signed_) return fail(signed_.error().text);
  if (!signed_->success()) return fail(fmt::format("minisign -S: {}: {}", signed_->describe(), signed_->err));
  return files::read_all(signature);
}

std::string FakeUpdateHost::archive_url(std::string_view name) const {
  return fmt::format("{}/downloads/{}", service_.base_url(), name);
}

void FakeUpdateHost::set_archive(std::string_view name, Reply reply) {
  if (reply.headers.empty()) reply.headers = {{"Content-Type", "application/octet-stream"}};
  service_.set_replies("GET", fmt::format("/downloads/{}", name), {std::move(reply)});
}

}  // namespace ordovane::fakes
