#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/sys_error.h"

namespace ombrix::platform {
namespace {

// Reads fd to its end and closes it.
Result<std::string> readAndClose(int fd, const std::string& path, size_t limit) {
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      return Fail(fmt::format("read {}: file larger than {} bytes", path, limit));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return readAndClose(fd, path, limit);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t limit) {
  // Looked at before it is opened, so a device is never opened; opened
  // without blocking, so a named pipe swapped in meanwhile cannot hang the
  // caller, and looked at again.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysError("open", path, errno));
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(fmt::format("open {}: not a regular file", path));
  }
  auto data = readAndClose(fd, path, limit);
  if (!data) return Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

}  // namespace ombrix::platform
