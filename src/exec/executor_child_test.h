// Requests that run this test binary again as a child with a scripted
// behaviour (see executor_child_test.cc for the modes).
#pragma once

#include <string>
#include <vector>

#include "exec/executor.h"

namespace ombrix::exec::testing {

// The path of this test binary.
const std::string& SelfExe();

// A request running this binary as the child MODE with its arguments:
//   exit N              prints "out" and "err", exits with N
//   print TEXT          prints TEXT
//   env NAME...         prints "NAME=value" or "NAME unset" per line
//   sleep S             sleeps S seconds (SIGTERM at its default action)
//   ignore-term S       ignores SIGTERM, sleeps S seconds
//   flood OUT ERR N     writes OUT bytes to stdout, ERR to stderr, exits N
//   orphan-exit         leaves a grandchild holding stdout, exits at once
//   orphan-sleep        the same, then sleeps a minute
//   held-at-exit S      cannot finish exiting, even after SIGKILL, for S
//                       seconds (traced); prints "held" ("no-ptrace", exit
//                       97, where tracing is not allowed); ignores SIGTERM
//   tree TOKEN          starts three descendants (one at SIGTERM's default,
//                       two that ignore it, one of those a grandchild's
//                       child), prints "ready" once they run, sleeps 300 s;
//                       TOKEN (in every one's arguments) finds them in /proc
//   escape TOKEN        the same with one descendant that ignores SIGTERM
//                       in a session and process group of its own
//   lines N MS          prints "line 1".."line N", one every MS milliseconds
//   cat                 copies stdin to stdout
//   touch PATH          creates the file PATH
//   pwd                 prints its working directory
//   ids                 prints "uid gid number-of-supplementary-groups"
//   fds                 prints how many descriptors beyond 0-2 it holds
//   sigmask             prints whether any signal is blocked, any ignored
ExecRequest ChildRequest(std::vector<std::string> mode_and_args);

}  // namespace ombrix::exec::testing
