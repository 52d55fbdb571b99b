// Runs a program as a child process and collects what it prints.
//
// The child gets the null device as standard input and one pipe as both
// standard output and standard error, so its output arrives interleaved as
// written. It runs with this process's environment, an empty signal mask,
// default signal dispositions and no other inherited descriptor. The wait is
// a poll over the pipe, the child's pidfd and an eventfd the context wakes:
// when the context ends first the child is killed (SIGKILL). The child is
// reaped on every path.
#pragma once

#include <cstddef>

#include "systemd/runner.h"

namespace ombrix::systemd {

class ProcessRunner : public Runner {
 public:
  // Output beyond this many bytes is read and dropped: systemctl prints a
  // few lines, and an error message carries the output.
  static constexpr size_t kMaxOutput = 64 * 1024;

  // Errors read "%s %v: %w (output: %s)": name, the bracketed argument list,
  // the cause and the output without surrounding white space. The cause is
  // the start failure ("exec systemctl: No such file or directory"), "exit
  // status N", "signal: killed", or the context's error when ending the
  // context stopped the run.
  RunOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) override;
};

}  // namespace ombrix::systemd
