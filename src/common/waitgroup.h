// Counts tasks in flight and lets a caller wait for them, bounded by a Context.
#pragma once

#include "common/context.h"
#include "common/mutex.h"

namespace ombrix {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // True when the count reached zero; false when ctx ended first.
  bool WaitFor(const Context& ctx);

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace ombrix
