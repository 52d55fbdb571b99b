#include "tests/support/process_scan.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace ombrix::testing {
namespace {

// A /proc file of another process, or "" once that process is gone: the
// C++ streams throw when a read fails with ESRCH, plain reads do not.
std::string ReadProcFile(const std::filesystem::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

std::vector<pid_t> LiveWithToken(const std::string& token) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    const std::string args = ReadProcFile(entry.path() / "cmdline");
    if (args.find(token) == std::string::npos) continue;
    const std::string stat = ReadProcFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state != 'Z' && state != 'X') pids.push_back(pid);
  }
  return pids;
}

}  // namespace ombrix::testing
