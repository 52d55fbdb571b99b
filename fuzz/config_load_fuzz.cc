// Feeds arbitrary bytes to the configuration loader as the file's content,
// with the trace that finds unknown keys, and shows what loads. Any outcome
// but a crash, a hang or runaway memory is fine: hostile YAML must end in an
// error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/inspect.h"

namespace {

std::string* g_path = nullptr;

void RemoveFile() {
  if (g_path != nullptr) ::unlink(g_path->c_str());
}

const std::string& TempPath() {
  if (g_path == nullptr) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ombrix-config-fuzz-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    ::close(fd);
    g_path = new std::string(tmpl);
    std::atexit(RemoveFile);
  }
  return *g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = TempPath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) std::abort();
  size_t off = 0;
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  ombrix::config::LoadTrace trace;
  auto cfg = ombrix::config::Load(path, &trace);
  if (cfg) (void)ombrix::config::ShowYAML(*cfg, &trace);
  return 0;
}
