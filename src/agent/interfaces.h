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
#include "common/time.h"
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

// How a command read from the commands stream came.
struct StreamDelivery {
  uint64_t Sequence = 0;   // the stream's sequence number
  uint64_t Delivered = 0;  // 1 the first time, more on redelivery
  Time Stored;             // when the broker stored it
};

// Called for every command of the stream, one at a time. Success
// acknowledges it; an error leaves it to be delivered again.
using StreamMessageHandler = std::function<Error(const Context& ctx, const std::string& subject,
                                                 const envelope::Envelope& env, const StreamDelivery& delivery)>;

struct CommandStreamOptions {
  Duration AckWait{0};    // delivered again after this long unacknowledged
  Duration StartBack{0};  // a consumer created now starts this far back; zero: everything stored
  bool NeverAck = false;  // a test seam: as if the agent died before each acknowledgement
};

class NATSClient {
 public:
  virtual ~NATSClient() = default;
  virtual Error Health(const Context& ctx) = 0;
  virtual Error PublishEnvelope(const Context& ctx, const std::string& subject, const envelope::Envelope& env) = 0;
  virtual Result<std::unique_ptr<Subscription>> Subscribe(const std::string& subject, MessageHandler handler) = 0;
  // Reads agent_id's commands from the cluster's commands stream, through
  // the agent's own durable consumer.
  virtual Result<std::unique_ptr<Subscription>> SubscribeCommandStream(const std::string&,
                                                                       const CommandStreamOptions&,
                                                                       StreamMessageHandler) {
    return Fail("agent: the transport cannot read the commands stream");
  }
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
