// The one seam between the unit operations and systemd: running systemctl.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace ombrix::systemd {

// What a command run gives back: its output (standard output and standard
// error interleaved) and an error when it could not start, failed or was
// cut short; the output is kept in both cases.
struct RunOutput {
  std::string output;
  Error err;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the program name (looked up on the search path) with args and
  // waits for it. Ending ctx ends the run.
  virtual RunOutput Run(const Context& ctx, const std::string& name, const std::vector<std::string>& args) = 0;
};

// The process-spawning runner (see process_runner.h). Stateless: one may be
// shared by any number of callers and threads.
std::shared_ptr<Runner> defaultRunner();

// s without leading and trailing white space (space, \t, \n, \r, \v, \f).
std::string trimSpace(std::string_view s);

}  // namespace ombrix::systemd
