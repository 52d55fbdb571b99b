// ombrix-cmd: run one command on an agent and show its answer.
//
//   ombrix-cmd --agent web-01 --secret-file key.hex -- uname -a
//
// The remote standard output and error are written to ours and the exit
// status is the remote exit code, or: 124 timed out, 125 rejected by the
// agent's policy, 126 the agent could not start the command, 128 ended by
// a signal, 69 no answer in time, 64 usage error, 1 other local failure.
// The HMAC key and the broker token are read from files, never from the
// command line, where other users could see them.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/encoding.h"
#include "nats/library.h"
#include "tools/ombrix-cmd/client.h"

namespace {

using ombrix::Error;
using ombrix::Result;

Result<std::string> ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return ombrix::Fail("read " + path + ": cannot open");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const auto b = s.find_first_not_of(" \t\r\n");
  const auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int Main(int argc, char** argv) {
  CLI::App app("Run one command on an ombrix agent and show its answer", "ombrix-cmd");
  ombrix::cmd::Request req;
  std::string secret_file, token_file;
  std::vector<std::string> env_pairs, command;
  double wait_seconds = 0;
  bool raw_json = false;
  app.add_option("--server", req.server, "broker URL")->capture_default_str();
  app.add_option("--cluster", req.cluster, "cluster name")->capture_default_str();
  app.add_option("--agent", req.agent_id, "agent id")->required();
  app.add_option("--principal", req.principal, "principal sending the command");
  app.add_option("--secret-file", secret_file, "file holding the hexadecimal HMAC key (unsigned when absent)");
  app.add_option("--token-file", token_file, "file holding the broker token");
  app.add_option("--creds", req.credentials, "broker credentials file");
  app.add_option("--timeout", req.timeout_seconds, "command time limit in seconds (0: the agent's default)");
  app.add_option("--wait", wait_seconds, "seconds to wait for the answer (default: timeout + 30)");
  app.add_option("--dir", req.working_dir, "working directory on the agent");
  app.add_option("--user", req.user, "account to run as on the agent");
  app.add_option("--env", env_pairs, "NAME=VALUE for the command (repeatable)");
  app.add_flag("--json", raw_json, "print the response envelope as JSON instead of the output");
  app.add_option("command", command, "program and arguments (after --)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : ombrix::cmd::kExitUsage;
  }
  req.command = command.front();
  req.args.assign(command.begin() + 1, command.end());
  for (const auto& pair : env_pairs) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "ombrix-cmd: --env %s: want NAME=VALUE\n", pair.c_str());
      return ombrix::cmd::kExitUsage;
    }
    req.env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  if (!secret_file.empty()) {
    auto hex = ReadTrimmed(secret_file);
    if (!hex) {
      std::fprintf(stderr, "ombrix-cmd: %s\n", hex.error().message().c_str());
      return ombrix::cmd::kExitUsage;
    }
    auto key = ombrix::HexDecode(*hex);
    if (!key) {
      std::fprintf(stderr, "ombrix-cmd: %s: not hex: %s\n", secret_file.c_str(), key.error().message().c_str());
      return ombrix::cmd::kExitUsage;
    }
    req.key = *key;
  }
  if (!token_file.empty()) {
    auto token = ReadTrimmed(token_file);
    if (!token) {
      std::fprintf(stderr, "ombrix-cmd: %s\n", token.error().message().c_str());
      return ombrix::cmd::kExitUsage;
    }
    req.token = *token;
  }
  const double wait = wait_seconds > 0 ? wait_seconds : static_cast<double>(std::max<int64_t>(req.timeout_seconds, 0)) + 30;
  req.wait = std::chrono::milliseconds(static_cast<int64_t>(wait * 1000));

  auto log = ombrix::logging::New("error", "text", std::make_shared<ombrix::logging::FdSink>(STDERR_FILENO));
  auto answer = ombrix::cmd::Run(req, *log);
  if (!answer) {
    std::fprintf(stderr, "ombrix-cmd: %s\n", answer.error().message().c_str());
    return ombrix::Is(answer.error(), ombrix::cmd::ErrNoAnswer()) ? ombrix::cmd::kExitNoAnswer
                                                                  : ombrix::cmd::kExitLocalFailure;
  }
  const auto& r = answer->response;
  if (raw_json) {
    std::cout << answer->envelope_json << std::endl;
  } else {
    WriteAll(STDOUT_FILENO, r.Stdout);
    WriteAll(STDERR_FILENO, r.Stderr);
    if (r.Rejected) std::fprintf(stderr, "ombrix-cmd: rejected: %s\n", r.RejectReason.c_str());
    if (!r.Error.empty()) std::fprintf(stderr, "ombrix-cmd: %s\n", r.Error.c_str());
    if (r.TimedOut) std::fprintf(stderr, "ombrix-cmd: timed out after %lld ms\n", static_cast<long long>(r.DurationMs));
    if (r.StdoutTruncated) std::fprintf(stderr, "ombrix-cmd: standard output was truncated by the agent\n");
    if (r.StderrTruncated) std::fprintf(stderr, "ombrix-cmd: standard error was truncated by the agent\n");
  }
  return ombrix::cmd::ExitStatus(r);
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = Main(argc, argv);
  ombrix::nats::LibraryShutdown(std::chrono::seconds(5));
  return rc;
}
