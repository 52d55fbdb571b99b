#include "systemd/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_file.h"
#include "common/gotext.h"
#include "common/mkdir_all.h"
#include "common/path.h"

namespace ombrix::systemd {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::system_category().message(err));
}

}  // namespace

Error atomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = ParentDir(path);
  if (Error err = MkdirAll(dir, 0750)) return Error::Wrapped("mkdir " + Quote(dir) + ": " + err.message(), err);
  const ReplaceOutcome out = ReplaceFileAtomicallyDetailed(path, data, perm, UmaskRule::kApply);
  if (!out.err) return Error();
  if (out.rename_failed) return Wrap("rename temp into place", out.err);
  return Error::Wrapped("write temp " + Quote(out.temp_path) + ": " + out.err.message(), out.err);
}

Result<std::optional<std::string>> readFilePrefix(const std::string& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path, errno));
  }
  std::string data;
  char buf[16 * 1024];
  while (data.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace ombrix::systemd
