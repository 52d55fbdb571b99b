#include "tests/support/log_capture.h"

namespace ombrix::testing {

void LogCapture::WriteLine(std::string_view line) {
  MutexLock lock(mu_);
  data_.append(line);
  cv_.NotifyAll();
}

std::string LogCapture::Contents() {
  MutexLock lock(mu_);
  return data_;
}

int LogCapture::CountLocked(std::string_view needle) {
  int n = 0;
  size_t line_start = 0;
  while (line_start < data_.size()) {
    size_t end = data_.find('\n', line_start);
    if (end == std::string::npos) end = data_.size();
    if (std::string_view(data_).substr(line_start, end - line_start).find(needle) != std::string_view::npos) ++n;
    line_start = end + 1;
  }
  return n;
}

int LogCapture::Count(std::string_view needle) {
  MutexLock lock(mu_);
  return CountLocked(needle);
}

bool LogCapture::WaitFor(std::string_view needle, int count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  while (CountLocked(needle) < count) {
    if (!cv_.WaitUntil(lock, until)) return CountLocked(needle) >= count;
  }
  return true;
}

std::pair<logging::LoggerPtr, std::shared_ptr<LogCapture>> CapturingLogger() {
  auto sink = std::make_shared<LogCapture>();
  auto log = logging::New("debug", "json", sink);
  return {*log, sink};
}

}  // namespace ombrix::testing
