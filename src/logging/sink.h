// Where log lines go. A sink writes each line whole: concurrent records never
// interleave.
#pragma once

#include <string>
#include <string_view>

#include "common/mutex.h"

namespace ombrix::logging {

class Sink {
 public:
  virtual ~Sink() = default;
  // line includes its trailing line feed.
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes to a file descriptor with one write(2) per line (retrying short
// writes under the lock). Write errors are dropped: logging never fails its caller.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  Mutex mu_;
  const int fd_;
};

// Keeps every line in memory; for tests.
class MemorySink : public Sink {
 public:
  void WriteLine(std::string_view line) override;
  std::string Contents();

 private:
  Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

}  // namespace ombrix::logging
