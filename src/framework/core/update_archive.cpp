#include "framework/core/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "common/files.h"

namespace ordovane::framework::update_archive {
namespace {

namespace fs = std::filesystem;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveDeleter>;

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<Reader> open(std::string_view tar_gz) {
  Reader a(archive_read_new());
  if (!a) return fail("out of memory");
  // Only gzip-compressed tar: nothing else is a valid update.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
    return fail(fmt::format("not a .tar.gz archive: {}", archive_error_string(a.get())));
  }
  return a;
}

// Walks every entry, checking it, and hands each entry's data, block by block, to `sink` (which
// may be empty). The walk reads every byte, so a truncated or corrupt archive fails here.
Result<void> walk(std::string_view tar_gz, const Target& target,
                  const std::function<Result<void>(const std::string& name, std::string_view block)>& sink,
                  const std::function<Result<void>(const std::string& name)>& begin,
                  const std::function<Result<void>(const std::string& name)>& end) {
  auto a = open(tar_gz);
  if (!a) return fail(a.error());
  std::set<std::string> seen;
  size_t unpacked = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(fmt::format("unreadable archive: {}", archive_error_string(a->get())));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return fail(fmt::format("entry `{}` is a link", name));
    }
    if (archive_entry_filetype(entry) != AE_IFREG) return fail(fmt::format("entry `{}` is not a regular file", name));
    if (name.find('/') != std::string::npos || name == "." || name == ".." || name.empty()) {
      return fail(fmt::format("entry `{}` has a path; only the executables themselves may be in it", name));
    }
    if (std::ranges::find(target.executables, name) == target.executables.end()) {
      return fail(fmt::format("entry `{}` is not one of the program's executables", name));
    }
    if (!seen.insert(name).second) return fail(fmt::format("entry `{}` appears twice", name));
    if (begin) {
      if (auto r = begin(name); !r) return r;
    }
    while (true) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int drc = archive_read_data_block(a->get(), &block, &size, &offset);
      if (drc == ARCHIVE_EOF) break;
      if (drc != ARCHIVE_OK) return fail(fmt::format("unreadable archive: {}", archive_error_string(a->get())));
      if (size > target.max_unpacked_bytes - unpacked) {
        return fail(fmt::format("the executables unpack to more than {} bytes", target.max_unpacked_bytes));
      }
      unpacked += size;
      if (sink) {
        if (auto r = sink(name, std::string_view(static_cast<const char*>(block), size)); !r) return r;
      }
    }
    if (end) {
      if (auto r = end(name); !r) return r;
    }
  }
  for (const auto& name : target.executables) {
    if (!seen.contains(name)) return fail(fmt::format("the archive lacks `{}`", name));
  }
  return {};
}

class Staging {
 public:
  ~Staging() {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  Result<void> create(const fs::path& install_dir) {
    // Beside the install folder, so the renames stay on one file system.
    std::string pattern = (install_dir.parent_path() / fmt::format(".{}.update-XXXXXX", install_dir.filename().string())).string();
    if (::mkdtemp(pattern.data()) == nullptr) return fail(fmt::format("cannot create {}: {}", pattern, errno_text(errno)));
    dir_ = pattern;
    return {};
  }
  const fs::path& dir() const { return dir_; }

  Result<void> begin(const std::string& name) {
    const fs::path p = dir_ / name;
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd_ < 0) return fail(fmt::format("cannot create {}: {}", p.string(), errno_text(errno)));
    return {};
  }
  Result<void> write(std::string_view block) {
    while (!block.empty()) {
      const ssize_t n = ::write(fd_, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("cannot write the update: {}", errno_text(errno)));
      block.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<void> end() {
    // The mode is set whatever the creation mask: the files must be executable.
    const bool ok = ::fchmod(fd_, 0755) == 0 && ::fsync(fd_) == 0;
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (!ok) return fail(fmt::format("cannot sync the update: {}", errno_text(err)));
    return {};
  }

 private:
  fs::path dir_;
  int fd_ = -1;
};

}  // namespace

Result<void> check(std::string_view tar_gz, const Target& target) {
  if (auto r = walk(tar_gz, target, {}, {}, {}); !r) return fail(fmt::format("update archive refused: {}", r.error()));
  return {};
}

Result<void> install(std::string_view tar_gz, const Target& target) {
  if (auto r = check(tar_gz, target); !r) return r;

  Staging staging;
  auto failed = [](const std::string& why) { return fail(fmt::format("update install failed: {}", why)); };
  if (auto r = staging.create(target.dir); !r) return failed(r.error());
  auto staged = walk(
      tar_gz, target, [&](const std::string&, std::string_view block) { return staging.write(block); },
      [&](const std::string& name) { return staging.begin(name); }, [&](const std::string&) { return staging.end(); });
  if (!staged) return failed(staged.error());
  if (auto r = files::sync_dir(staging.dir()); !r) return failed(r.error());

  // Each old executable keeps a second name in the staging folder until every new one is in place,
  // so a failed rename can be undone.
  struct Swapped {
    std::string name;
    bool had_old = false;
  };
  std::vector<Swapped> done;
  auto roll_back = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const fs::path live = target.dir / it->name;
      if (it->had_old) {
        ::rename((staging.dir() / (it->name + ".previous")).c_str(), live.c_str());
      } else {
        ::unlink(live.c_str());
      }
    }
    (void)files::sync_dir(target.dir);
  };
  for (const auto& name : target.executables) {
    const fs::path live = target.dir / name;
    const fs::path previous = staging.dir() / (name + ".previous");
    bool had_old = true;
    if (::link(live.c_str(), previous.c_str()) != 0) {
      if (errno != ENOENT) {
        const int err = errno;
        roll_back();
        return failed(fmt::format("cannot keep {}: {}", live.string(), errno_text(err)));
      }
      had_old = false;
    }
    if (::rename((staging.dir() / name).c_str(), live.c_str()) != 0) {
      const int err = errno;
      roll_back();
      return failed(fmt::format("cannot move the new {} into place: {}", name, errno_text(err)));
    }
    done.push_back({name, had_old});
  }
  if (auto r = files::sync_dir(target.dir); !r) return failed(r.error());
  return {};
}

}  // namespace ordovane::framework::update_archive
