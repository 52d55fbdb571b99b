// The control plane's side for end-to-end tests: sends command envelopes and
// collects everything published under the cluster's prefix.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "envelope/envelope.h"
#include "messages/messages.h"
#include "nats/manager.h"

namespace ombrix::testing {

struct Received {
  std::string subject;
  envelope::Envelope env;
};

// A request from principal "ops" to run command with args.
messages::CommandRequest Req(std::string command, std::vector<std::string> args = {});

// How the control plane logs in and what it listens to: by default
// everything under the cluster's prefix, without credentials.
struct ControlPlaneOptions {
  std::function<void(config::NATSConfig&)> adjust;  // TLS, identity
  std::vector<std::string> subjects;                // empty: the prefix + ".>"
};

class ControlPlane {
 public:
  static std::unique_ptr<ControlPlane> Connect(const std::string& url, const std::string& cluster,
                                               const ControlPlaneOptions& opts = {});
  ~ControlPlane();

  const nats::SubjectBuilder& subjects() const { return manager_->Subjects(); }
  // Publishes env on the agent's command subject.
  Error Publish(const std::string& agent_id, const envelope::Envelope& env);
  // Publishes env on any subject.
  Error PublishOn(const std::string& subject, const envelope::Envelope& env);
  // Signs req (when key is set) under a fresh envelope and publishes it;
  // returns the envelope.
  envelope::Envelope Send(const std::string& agent_id, messages::CommandRequest req, const std::string& key);
  // The response correlated with id, waiting up to timeout.
  std::optional<Received> Response(const std::string& id, std::chrono::milliseconds timeout);
  // Everything received on subject so far.
  std::vector<Received> On(const std::string& subject);
  // Waits until n messages arrived on subject.
  bool WaitFor(const std::string& subject, size_t n, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<nats::Manager> manager_;
  std::vector<std::unique_ptr<nats::Subscription>> subs_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Received> received_ GUARDED_BY(mu_);
};

}  // namespace ombrix::testing
