#include "common/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/path.h"
#include "common/time.h"

namespace ombrix {
namespace {

Error OsError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Makes a rename in dir durable: until the directory itself is synced, a
// power failure can bring back the old entry, or none.
Error SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  // EINVAL: a file system that has nothing to sync for a directory.
  const int err = fsync(fd) != 0 && errno != EINVAL ? errno : 0;
  close(fd);
  return err != 0 ? OsError("sync", dir, err) : Error();
}

}  // namespace

Error ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  return ReplaceFileAtomicallyDetailed(path, data, mode, UmaskRule::kIgnore).err;
}

ReplaceOutcome ReplaceFileAtomicallyDetailed(const std::string& path, std::string_view data, mode_t mode,
                                             UmaskRule umask_rule) {
  ReplaceOutcome out;
  out.temp_path = fmt::format("{}.tmp.{}.{}", path, getpid(), SystemNow().UnixNanos());
  const std::string& tmp = out.temp_path;
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    out.err = OsError("open", tmp, errno);
    return out;
  }
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    unlink(tmp.c_str());
    out.err = OsError(op, tmp, err);
    return out;
  };
  // open() applies the umask; unless that is wanted, the caller's mode is
  // what the file must have.
  if (umask_rule == UmaskRule::kIgnore && fchmod(fd, mode) != 0) return fail("chmod", errno);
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
    out.err = OsError("close", tmp, err);
    return out;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    out.err = Error::New(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err)));
    out.rename_failed = true;
    return out;
  }
  out.err = SyncDirectory(ParentDir(path));
  return out;
}

}  // namespace ombrix
