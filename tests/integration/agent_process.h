// The built ombrix-agent run as a child process, its output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace ombrix::testing {

class AgentProcess {
 public:
  // Starts the binary with args; env entries are added to (or replace) this
  // process's environment, minus its OMBRIX_ variables.
  static std::unique_ptr<AgentProcess> Start(const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env = {});
  // The same for another program (such as the built ombrix-cmd).
  static std::unique_ptr<AgentProcess> StartBinary(const std::string& binary, const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& env = {});
  ~AgentProcess();

  pid_t pid() const { return pid_; }
  LogCapture& out() { return *out_; }
  LogCapture& err() { return *err_; }
  void Signal(int sig);
  // The exit status once the process has exited within timeout; a process
  // ended by a signal gives 128 + the signal; nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  AgentProcess() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::shared_ptr<LogCapture> out_ = std::make_shared<LogCapture>();
  std::shared_ptr<LogCapture> err_ = std::make_shared<LogCapture>();
  std::thread out_reader_, err_reader_;
};

// Runs the agent to completion with a time limit: {exit status, stderr}.
std::pair<int, std::string> RunAgent(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace ombrix::testing
