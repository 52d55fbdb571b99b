// Which processes are alive, read from /proc: for tests that check that a
// command and everything it started have ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ombrix::testing {

// The live (not zombie) processes other than this one whose arguments
// contain token.
std::vector<pid_t> LiveWithToken(const std::string& token);

}  // namespace ombrix::testing
