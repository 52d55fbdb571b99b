#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/time.h"

namespace ombrix {
namespace {

Error OsError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Error ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  return ReplaceFileAtomically(path, data, mode, nullptr);
}

Error ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode, ReplaceOutcome* outcome) {
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path, getpid(), SystemNow().UnixNanos());
  if (outcome != nullptr) *outcome = ReplaceOutcome{tmp, false};
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", tmp, errno);
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return OsError(op, tmp, err);
  };
  // open() applies the umask; the caller's mode is what the file must have.
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return OsError("close", tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    if (outcome != nullptr) outcome->RenameFailed = true;
    return Error::New(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err)));
  }
  return Error();
}

}  // namespace ombrix
