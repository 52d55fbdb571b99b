// The wait of one command run: copies the child's output into its capped
// buffers, feeds its standard input, and applies the kill protocol when the
// run's time limit or the caller's context ends first. Internal to the
// executor; see executor.h for the behaviour it implements.
#pragma once

#include <string_view>

#include "common/context.h"
#include "common/time.h"
#include "exec/capped_buffer.h"
#include "exec/output_sink.h"
#include "exec/process.h"
#include "exec/process_tree.h"

namespace ombrix::exec {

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
  // Also gets every byte read; with a sink, output beyond a cap is read
  // rather than spliced away unseen.
  OutputSink* sink = nullptr;
};

// What ended the run before the child did.
enum class StopCause { kNone, kTimeLimit, kCaller };

struct WaitOutcome {
  bool timed_out = false;  // the child was signalled because the run ended first
  StopCause stopped_by = StopCause::kNone;
  bool abandoned = false;  // it was still alive exit_grace after SIGKILL
  // Processes of the tree other than the child alive when it ended: when
  // the run stopped it, or when it exited by itself (those are left be).
  int64_t processes_left = 0;
  // Processes of the tree still alive exit_grace after SIGKILL.
  int64_t stragglers = 0;
};

// Waits until the child is reaped and its output pipes are closed (or given
// up after kDrainGrace). When ctx ends or limit passes before the child has
// exited, sends SIGTERM to the whole tree, then SIGKILL kill_grace later
// (timed_out), and waits until the tree is empty; a group's leader stays
// unreaped until then, so its id is not reused meanwhile. A child still not
// gone exit_grace after SIGKILL is given up (abandoned): the caller must
// hand it to a reaper. Otherwise returns with the child reaped.
WaitOutcome waitWithKillProtocol(const Context& ctx, SteadyTime limit, Duration kill_grace, Duration exit_grace,
                                 ChildProcess& child, CommandTree& tree, RunStreams& streams);

}  // namespace ombrix::exec
