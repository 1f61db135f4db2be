#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/fd.h"
#include "common/ids.h"

namespace ordovane::files {
namespace {

using fd::os_error;

Result<void> write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", dir.string(), os_error(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("cannot sync {}: {}", dir.string(), os_error(err)));
  return {};
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  auto dir = path.parent_path();
  auto temp = path;
  temp += ".tmp-" + ids::uuid_v4();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", temp.string(), os_error(errno)));
  ::fchmod(fd, static_cast<mode_t>(mode));  // the umask must not widen or narrow what was asked
  auto written = write_fd(fd, data);
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write {}: {}", temp.string(), written.error()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot rename {} to {}: {}", temp.string(), path.string(), os_error(err)));
  }
  return sync_dir(dir);
}

Result<void> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  auto parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    auto up = create_private_dirs(parent);
    if (!up) return up;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", path.string(), os_error(errno)));
  }
  if (!std::filesystem::is_directory(path, ec)) return fail(fmt::format("{} is not a folder", path.string()));
  return {};
}

Result<void> touch_private(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", path.string(), os_error(errno)));
  ::close(fd);
  return {};
}

Result<std::string> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", path.string(), os_error(errno)));
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", path.string(), os_error(err)));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace ordovane::files
