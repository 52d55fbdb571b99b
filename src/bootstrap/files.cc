#include "bootstrap/files.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "common/path.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrix::bootstrap {
namespace {

Error OSError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(OSError("open", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Fail(OSError("read", path, err));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      return Fail(fmt::format("read {}: file larger than {} bytes", path, limit));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(data));
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return OSError("mkdir", dir, ENOTDIR);
  }
  // Create each missing ancestor from the top down.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    if (dir[pos - 1] == '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return OSError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
  }
  return Error();
}

std::string ParentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace ombrix::bootstrap
