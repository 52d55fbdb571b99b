// A sandbox for tests of what runs under one: a seccomp filter that makes
// chosen system calls fail, the way container profiles refuse calls they do
// not know. Installing it is irreversible and reaches every thread of the
// process and everything it starts, so tests install it in a child process
// of their own (a death test, or a child that then execs).
#pragma once

#include <initializer_list>
#include <memory>

#include "common/error.h"

namespace ombrix::testing {

enum class Refusal {
  kCloseRange,  // close_range fails with EPERM
  kClonePidfd,  // clone with CLONE_PIDFD fails with EPERM, clone3 with ENOSYS
  kPidfdOpen,   // pidfd_open fails with EPERM
};

// A filter built ahead, so that a forked child of a threaded process can
// install it with nothing but system calls.
class SeccompRefusal {
 public:
  explicit SeccompRefusal(std::initializer_list<Refusal> refusals);
  ~SeccompRefusal();
  SeccompRefusal(const SeccompRefusal&) = delete;
  SeccompRefusal& operator=(const SeccompRefusal&) = delete;

  // Sets no_new_privs and installs the filter on every thread of the calling
  // process. Only system calls: safe between fork and exec. Returns 0, or
  // errno of the failing call.
  int Install() const;

 private:
  struct Program;
  std::unique_ptr<Program> program_;
};

// Installs a filter at once; Error with the failing step.
Error RefuseSystemCalls(std::initializer_list<Refusal> refusals);

}  // namespace ombrix::testing
