#include "identity/file_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrix::identity {
namespace {

Error SysError(std::string_view op) { return Error::New(fmt::format("{}: {}", op, std::strerror(errno))); }

}  // namespace

Error ReadSmallFile(const std::string& path, size_t limit, Access access, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return SysError("open");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return SysError("stat");
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  if (access == Access::kPrivate && (st.st_mode & S_IRWXO) != 0) {
    return Error::New(fmt::format("mode {:04o} lets other users at it; chmod 600 it", st.st_mode & 07777));
  }
  // The buffer is sized once, so no reallocation leaves a copy behind; one
  // byte more than allowed tells a long file from one of the limit.
  out.assign(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return Error::New(fmt::format("more than {} bytes", limit));
  out.resize(got);
  return Error();
}

}  // namespace ombrix::identity
