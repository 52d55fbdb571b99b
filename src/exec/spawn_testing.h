// Knobs of Spawn for tests and benchmarks: play a kernel or sandbox that
// lacks a feature Spawn prefers, and reach the child's status scan. Not for
// production code.
#pragma once

#include <cstdint>
#include <optional>

namespace ombrix::exec {

// How a child closes the descriptors it inherited, best first.
enum class DescriptorClosing {
  kCloseRange,  // one close_range call (Linux 5.9)
  kProcFdWalk,  // close what /proc/self/fd lists
  kOneByOne,    // close every number below the descriptor limit
};

// The signals that are not at their default action according to a
// /proc/<pid>/status text read from fd (SigIgn | SigCgt), or all of them when
// either field is missing. What a child runs before its exec.
uint64_t NonDefaultSignalsFrom(int fd);

namespace testing {

// On: starts ask clone for no pidfd and get none back, as on a kernel before
// Linux 5.2, which ignores CLONE_PIDFD without an error.
void SimulateCloneIgnoringPidfd(bool on);
// Makes every child close its descriptors this way (nullopt: the default,
// close_range until it is found refused).
void ForceDescriptorClosing(std::optional<DescriptorClosing> how);
// On: starts into a cgroup play a kernel without clone3's CLONE_INTO_CGROUP
// (before Linux 5.7): the child moves itself through cgroup.procs.
void RefuseCloneIntoCgroup(bool on);
// Forgets that an earlier start found CLONE_PIDFD, close_range or
// CLONE_INTO_CGROUP refused.
void ForgetLearntFallbacks();

}  // namespace testing
}  // namespace ombrix::exec
