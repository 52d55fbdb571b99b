// Shared pieces of the transport's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/defaults.h"
#include "envelope/envelope.h"
#include "nats/manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/nats_server.h"

namespace ombrix::nats {

// The defaults with external mode, the cluster "prod", the given URLs and
// short reconnect waits.
inline config::NATSConfig TestConfig(std::vector<std::string> urls) {
  config::NATSConfig c = config::defaultConfig().NATS;
  c.Mode = "external";
  c.URLs = std::move(urls);
  c.ClusterName = "prod";
  c.ReconnectWait = std::chrono::milliseconds(50);
  c.MaxReconnectDelay = std::chrono::milliseconds(200);
  c.MaxReconnects = -1;
  return c;
}

inline testing::NatsServerOptions ServerOptions(bool jetstream, std::string token = "", int port = 0) {
  testing::NatsServerOptions o;
  o.jetstream = jetstream;
  o.token = std::move(token);
  o.port = port;
  return o;
}

inline std::unique_ptr<testing::NatsServer> StartServer(testing::NatsServerOptions opts = {}) {
  auto s = testing::NatsServer::Start(std::move(opts));
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  return std::move(*s);
}

// Collects delivered envelopes; Wait blocks (bounded) until n arrived.
class Inbox {
 public:
  MessageHandler Handler() {
    return [this](const Context&, const std::string& subject, const envelope::Envelope& env) {
      MutexLock lock(mu_);
      subjects_.push_back(subject);
      envs_.push_back(env);
      cv_.NotifyAll();
      return Error();
    };
  }
  bool Wait(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (envs_.size() < n) {
      if (!cv_.WaitUntil(lock, until)) return envs_.size() >= n;
    }
    return true;
  }
  std::vector<envelope::Envelope> envs() {
    MutexLock lock(mu_);
    return envs_;
  }
  std::vector<std::string> subjects() {
    MutexLock lock(mu_);
    return subjects_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<envelope::Envelope> envs_ GUARDED_BY(mu_);
  std::vector<std::string> subjects_ GUARDED_BY(mu_);
};

}  // namespace ombrix::nats
