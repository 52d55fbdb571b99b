#include "systemd/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/gotext.h"
#include "common/path.h"

namespace ombrix::systemd {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::system_category().message(err));
}

std::string ParentDir(const std::string& path) {
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace

Error mkdirAll(const std::string& dir, mode_t mode) {
  // Up from dir to the first directory that exists, then down again
  // creating each one (iterative: the path's depth is the caller's choice).
  std::vector<std::string> missing;
  for (std::string at = CleanPath(dir);;) {
    struct stat st {};
    if (stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", at, ENOTDIR);
      break;
    }
    missing.push_back(at);
    std::string parent = ParentDir(at);
    if (parent == at) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // Someone else made it in the meantime: as good as ours.
    if (err == EEXIST && stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return PathError("mkdir", *it, err);
  }
  return Error();
}

Error atomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = ParentDir(path);
  if (Error err = mkdirAll(dir, 0750)) return Error::Wrapped("mkdir " + Quote(dir) + ": " + err.message(), err);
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
