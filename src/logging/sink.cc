#include "logging/sink.h"

#include <unistd.h>

#include <cerrno>

namespace ombrix::logging {

void FdSink::WriteLine(std::string_view line) {
  MutexLock lock(mu_);
  while (!line.empty()) {
    const ssize_t n = write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void MemorySink::WriteLine(std::string_view line) {
  MutexLock lock(mu_);
  data_.append(line);
}

std::string MemorySink::Contents() {
  MutexLock lock(mu_);
  return data_;
}

}  // namespace ombrix::logging
