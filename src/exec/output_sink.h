// Where a running command's output goes besides the executor's capped
// capture: the live output of a request that asked for it.
#pragma once

#include <string_view>

namespace ombrix::exec {

enum class OutputStream { kStdout, kStderr };

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Called on the executor's thread with every piece of output as it is
  // read. Must return at once: a sink that waited (on the broker, say)
  // would hold up the reading of the child's pipes, and so the child.
  virtual void Write(OutputStream stream, std::string_view data) = 0;
};

}  // namespace ombrix::exec
