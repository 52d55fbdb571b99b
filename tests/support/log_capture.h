// A log sink for tests that keeps every line and lets a test wait, bounded,
// until a line containing some text has been written.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "logging/logger.h"
#include "logging/sink.h"

namespace ombrix::testing {

class LogCapture : public logging::Sink {
 public:
  void WriteLine(std::string_view line) override;
  std::string Contents();
  // Lines containing needle so far.
  int Count(std::string_view needle);
  // True once at least count lines contain needle; false after timeout.
  bool WaitFor(std::string_view needle, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

 private:
  int CountLocked(std::string_view needle) REQUIRES(mu_);
  Mutex mu_;
  CondVar cv_;
  std::string data_ GUARDED_BY(mu_);
};

// A debug-level JSON logger writing into a new capture.
std::pair<logging::LoggerPtr, std::shared_ptr<LogCapture>> CapturingLogger();

}  // namespace ombrix::testing
