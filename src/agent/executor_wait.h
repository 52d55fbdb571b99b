// The wait of one command run: copies the child's output into its capped
// buffers, feeds its standard input, and applies the kill protocol when the
// run's time limit or the caller's context ends first. Internal to the
// executor; see executor.h for the behaviour it implements.
#pragma once

#include <string_view>

#include "agent/capped_buffer.h"
#include "agent/process.h"
#include "common/context.h"
#include "common/time.h"

namespace ombrix::agent {

// t + d, held at the end of the clock's range instead of overflowing.
inline SteadyTime AddClamped(SteadyTime t, Duration d) {
  const auto step = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  SteadyTime::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), step, &sum)) {
    return step > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

// The parent's ends of the child's standard streams. The output pipes stay
// blocking: each is read once per readiness report, so no read blocks.
// stdin_write must be non-blocking, or invalid (the child reads the null
// device).
struct RunStreams {
  UniqueFd stdout_read;
  UniqueFd stderr_read;
  UniqueFd stdin_write;
  std::string_view stdin_data;
  CappedBuffer* stdout_buf = nullptr;
  CappedBuffer* stderr_buf = nullptr;
};

struct WaitOutcome {
  bool timed_out = false;  // the child was signalled because the run ended first
  bool abandoned = false;  // it was still alive exit_grace after SIGKILL
};

// Waits until the child is reaped and its output pipes are closed (or given
// up after kDrainGrace). When ctx ends or limit passes before the child has
// exited, sends SIGTERM, then SIGKILL kill_grace later (timed_out). A child
// still not gone exit_grace after SIGKILL is given up (abandoned): the
// caller must hand it to a reaper. Otherwise returns with the child reaped.
WaitOutcome waitWithKillProtocol(const Context& ctx, SteadyTime limit, Duration kill_grace, Duration exit_grace,
                                 ChildProcess& child, RunStreams& streams);

}  // namespace ombrix::agent
