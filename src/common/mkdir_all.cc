#include "common/mkdir_all.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/path.h"

namespace ombrix {
namespace {

Error mkdirError(const std::string& path, int err) {
  return Error::New("mkdir " + path + ": " + std::strerror(err));
}

}  // namespace

Error MkdirAll(const std::string& dir, mode_t mode) {
  // Up from dir to the first directory that exists, then down again
  // creating each one (iterative: the path's depth is the caller's choice).
  std::vector<std::string> missing;
  for (std::string at = CleanPath(dir);;) {
    struct stat st {};
    if (stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return mkdirError(at, ENOTDIR);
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
    return mkdirError(*it, err);
  }
  return Error();
}

}  // namespace ombrix
