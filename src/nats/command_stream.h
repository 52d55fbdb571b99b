// An agent's commands read from the cluster's commands stream.
//
// Each agent has a durable pull consumer of its own on the commands stream,
// filtered to its command subject, with explicit acknowledgement and one
// message outstanding at a time: commands come in stream order, one after
// the other, also those stored while the agent was away. A message is
// acknowledged (and waited for) after its handler returned success; one
// whose handler failed is not, and the broker delivers it again after the
// acknowledgement wait. The consumer is created when missing and kept when
// the subscription ends, so the next start resumes where this one stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "envelope/envelope.h"
#include "logging/logger.h"
#include "nats/subjects.h"

namespace ombrix::nats {

class Connection;    // nats/client.h
class Subscription;  // nats/manager.h

// How a message of the stream reached the consumer.
struct StreamDelivery {
  uint64_t sequence = 0;   // the stream's sequence number
  uint64_t delivered = 0;  // 1 the first time, more on redelivery
  Time stored;             // when the broker stored it
};

// Called on the consumer's own thread, one message at a time. Success
// acknowledges the message; an error leaves it to be delivered again.
using StreamMessageHandler = std::function<Error(const Context& ctx, const std::string& subject,
                                                 const envelope::Envelope& env, const StreamDelivery& delivery)>;

struct CommandStreamOptions {
  std::string agent_id;
  Duration ack_wait{0};  // delivered again after this long unacknowledged; 0: the broker's default
  // A consumer created now starts with the commands stored this long ago;
  // zero: with every command the stream holds.
  Duration start_back{0};
  // A test seam: never acknowledge, as if the agent died between running a
  // command and acknowledging it.
  bool never_ack = false;
};

// Creates the consumer when missing and starts reading. Errors:
// "nats: command stream: jetstream context: %w", "nats: command stream:
// consumer %q: %w", "nats: command stream: subscribe: %w".
Result<std::unique_ptr<Subscription>> SubscribeCommandStream(const std::shared_ptr<Connection>& conn,
                                                             const SubjectBuilder& subjects,
                                                             const CommandStreamOptions& opts,
                                                             StreamMessageHandler handler, logging::LoggerPtr log);

}  // namespace ombrix::nats
