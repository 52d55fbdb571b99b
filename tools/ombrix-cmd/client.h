// The operator's side of the command protocol: sign a request, publish it on
// the agent's command subject and wait for the correlated response.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "logging/logger.h"
#include "messages/messages.h"

namespace ombrix::cmd {

struct Request {
  std::string server = "nats://127.0.0.1:4222";  // broker URL
  std::string token;                             // broker token; empty: none
  std::string credentials;                       // broker credentials file; empty: none
  std::string cluster = "default";
  std::string agent_id;
  std::string principal;
  std::string key;  // HMAC key bytes; empty: the request is not signed
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string working_dir;
  std::string user;
  int64_t timeout_seconds = 0;          // 0: the agent's default
  std::chrono::milliseconds wait{0};    // how long to wait for the answer
};

struct Answer {
  messages::CommandResponse response;
  std::string envelope_json;  // the response envelope as received
};

// Sends the request and waits for its response. Errors name the step that
// failed; a missing answer is ErrNoAnswer().
Result<Answer> Run(const Request& req, logging::LoggerPtr log);

// "no response from agent within <wait>".
const Error& ErrNoAnswer();

// Exit status for an answer: the remote exit code when the command exited
// normally, else one of the codes below.
inline constexpr int kExitTimedOut = 124;
inline constexpr int kExitRejected = 125;
inline constexpr int kExitNotRun = 126;
inline constexpr int kExitSignalled = 128;
inline constexpr int kExitNoAnswer = 69;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitLocalFailure = 1;
int ExitStatus(const messages::CommandResponse& r);

}  // namespace ombrix::cmd
