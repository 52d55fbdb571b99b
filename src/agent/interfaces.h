// What the agent needs of its transport and its subject scheme.
//
// The agent reaches the broker only through NATSClient and names subjects
// only through Subjects, so it can run against any implementation: the
// daemon adapts the NATS manager, tests use fakes. Implementations must be
// safe for concurrent calls: the publishing loops and command handlers
// publish at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "envelope/envelope.h"

namespace ombrix::agent {

// Called for every decoded message of a subscription, one at a time.
using MessageHandler =
    std::function<Error(const Context& ctx, const std::string& subject, const envelope::Envelope& env)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual Error Unsubscribe() = 0;
};

class NATSClient {
 public:
  virtual ~NATSClient() = default;
  virtual Error Health(const Context& ctx) = 0;
  virtual Error PublishEnvelope(const Context& ctx, const std::string& subject, const envelope::Envelope& env) = 0;
  virtual Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject, MessageHandler handler) = 0;
  // The largest message the connection accepts, in bytes; 0 when unknown.
  // Responses are cut to fit it rather than lost.
  virtual int64_t MaxPayload() const { return 0; }
};

class Subjects {
 public:
  virtual ~Subjects() = default;
  virtual std::string AgentCommand(std::string_view agent_id) const = 0;
  virtual std::string AgentHeartbeat() const = 0;
  virtual std::string AgentResponse(std::string_view agent_id) const = 0;
  virtual std::string AgentState(std::string_view agent_id) const = 0;
  virtual std::string AgentOutput(std::string_view agent_id) const = 0;
  virtual std::string AgentCancel(std::string_view agent_id) const = 0;
  virtual std::string BootstrapRegister(std::string_view agent_id) const = 0;
  virtual std::string Cluster() const = 0;
  virtual std::string Prefix() const = 0;
};

}  // namespace ombrix::agent
