// A nats-server child process for tests, on a free 127.0.0.1 port.
//
// NatsServer::Start launches nats-server (found on PATH or in /usr/sbin)
// with a temporary store directory, captures its log, and returns once the
// server reports itself ready. Stop ends it (SIGTERM, then SIGKILL after a
// grace period) and Restart brings it back on the same port with the same
// store. The destructor stops the process and removes the temporary
// directory on every path. WaitForLog waits, bounded, for log lines such as
// route connections of a cluster node.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace ombrix::testing {

struct NatsServerOptions {
  bool jetstream = true;
  std::string token;  // --auth: clients must present it
  int port = 0;       // 0: a free port
  // Cluster membership: a name, this node's route port (0: none) and the
  // route URLs of the other nodes.
  std::string cluster_name;
  int cluster_port = 0;
  std::vector<std::string> routes;
  std::string server_name;
  std::vector<std::string> extra_args;
  std::chrono::milliseconds ready_timeout{30000};
};

// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// The nats-server executable, or "" when it is not installed.
std::string NatsServerPath();

class NatsServer {
 public:
  static Result<std::unique_ptr<NatsServer>> Start(NatsServerOptions opts);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  int port() const { return port_; }
  int cluster_port() const { return opts_.cluster_port; }
  // nats://127.0.0.1:<port>
  std::string url() const;
  bool running();

  Error Stop();
  Error Restart();
  // SIGSTOP / SIGCONT: the server keeps its connections but answers nothing.
  void Pause();
  void Resume();

  // True once the log holds at least count lines containing needle (since
  // the process last started); false after timeout.
  bool WaitForLog(std::string_view needle, int count, std::chrono::milliseconds timeout);
  std::string Log();

 private:
  explicit NatsServer(NatsServerOptions opts, std::string dir);
  Error Spawn();
  void ReadLoop(int fd);

  NatsServerOptions opts_;
  const std::string dir_;
  int port_ = 0;
  Mutex mu_;
  CondVar cv_;
  std::string log_ GUARDED_BY(mu_);
  bool eof_ GUARDED_BY(mu_) = true;
  int pid_ = -1;
  std::thread reader_;
};

}  // namespace ombrix::testing
