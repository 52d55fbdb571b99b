#include "exec/capped_buffer.h"

#include <utility>

namespace ombrix::exec {

size_t CappedBuffer::Write(std::string_view data) {
  MutexLock lock(mu_);
  const int64_t room = cap_ - static_cast<int64_t>(buf_.size());
  if (room <= 0) {
    if (!data.empty()) truncated_ = true;
  } else if (static_cast<int64_t>(data.size()) <= room) {
    buf_.append(data);
  } else {
    buf_.append(data.substr(0, static_cast<size_t>(room)));
    truncated_ = true;
  }
  return data.size();
}

bool CappedBuffer::Full() {
  MutexLock lock(mu_);
  return static_cast<int64_t>(buf_.size()) >= cap_;
}

void CappedBuffer::Discarded(size_t n) {
  if (n == 0) return;
  MutexLock lock(mu_);
  truncated_ = true;
}

std::string CappedBuffer::bytes() {
  MutexLock lock(mu_);
  return buf_;
}

std::string CappedBuffer::Take() {
  MutexLock lock(mu_);
  return std::exchange(buf_, std::string());
}

bool CappedBuffer::truncated() {
  MutexLock lock(mu_);
  return truncated_;
}

}  // namespace ombrix::exec
