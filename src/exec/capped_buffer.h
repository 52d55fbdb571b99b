// A byte buffer that keeps at most a fixed number of bytes of a child's output
// stream and silently discards the rest.
//
// Writes never fail and never block on the cap: they always report the whole
// length as written, so the copier keeps draining the pipe and the child keeps
// running normally however much it prints. Safe for one writer and any
// readers on other threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace ombrix::exec {

class CappedBuffer {
 public:
  // cap is the number of bytes kept; 0 or less keeps nothing.
  explicit CappedBuffer(int64_t cap) : cap_(cap) {}

  // Appends what fits, marks the buffer truncated when anything was dropped,
  // and returns data.size().
  size_t Write(std::string_view data);

  // True once nothing more fits: the caller may then drop data unread and
  // report it with Discarded.
  bool Full();
  // Records n bytes dropped without passing through Write.
  void Discarded(size_t n);

  // A copy of the bytes kept.
  std::string bytes();
  // Moves the bytes kept out, leaving the buffer empty.
  std::string Take();
  bool truncated();

 private:
  Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
  const int64_t cap_;
  bool truncated_ GUARDED_BY(mu_) = false;
};

}  // namespace ombrix::exec
