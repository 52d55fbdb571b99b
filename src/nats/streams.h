// JetStream streams of a cluster: definitions and provisioning.
//
// When JetStream is enabled the Manager makes sure, right after connecting,
// that the broker holds the cluster's commands stream (every agent's command
// subject), events stream (the cluster's event subjects) and, when turned
// on, responses stream (every agent's response subject), each with file
// storage, limits retention, "discard new" and the configured limits. A
// missing stream is created, an existing one is updated to the definition.
// Runs on the caller's thread; the requests are synchronous.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "logging/logger.h"
#include "nats/subjects.h"

namespace ombrix::nats {

class Connection;  // nats/client.h

// The stream settings this module sets; every other setting is left to the
// broker's defaults.
struct StreamConfig {
  std::string Name;
  std::string Description;
  std::vector<std::string> Subjects;
  // Fixed for our streams: limits retention, discard new, file storage.
  Duration MaxAge{0};
  int64_t MaxBytes = 0;
  int64_t MaxMsgs = 0;
  int64_t Replicas = 0;
  bool operator==(const StreamConfig&) const = default;
};

struct StreamDef {
  std::string Name;
  StreamConfig Config;
};

// The cluster name with every byte other than an ASCII letter, digit, "-"
// or "_" replaced by "_".
std::string sanitizeStreamToken(std::string_view cluster);

// The commands stream's name: OMBRIX_COMMANDS_<c>.
std::string CommandsStreamName(const SubjectBuilder& subjects);
// The responses stream's name: OMBRIX_RESPONSES_<c>.
std::string ResponsesStreamName(const SubjectBuilder& subjects);
// The name of agent_id's durable consumer of the commands stream:
// "agent-" + agent_id (an agent id is a subject token, so a valid name).
std::string CommandConsumerName(std::string_view agent_id);

// OMBRIX_COMMANDS_<c> over P.agent.*.command, then OMBRIX_EVENTS_<c> over
// P.events.>, then (js.ResponseStream only) OMBRIX_RESPONSES_<c> over
// P.agent.*.response, with the limits of js.
std::vector<StreamDef> DefaultStreamDefs(const SubjectBuilder& subjects, const config::JetStreamConfig& js);

// Ensures the streams on conn in that order, stopping at the first
// failure. Errors: "nats: ensureStreams: no active connection",
// "nats: ensureStreams: jetstream context: %w",
// "nats: ensureStreams: stream %q: %w" around upsertStream's error, which,
// when the broker refused an operation on the connection, ends with the
// broker's text and the advice to turn provisioning off.
// Logs "nats jetstream ensured" with stream and subjects for each.
Error ensureStreams(const Context& ctx, const std::shared_ptr<Connection>& conn, const SubjectBuilder& subjects,
                    const config::JetStreamConfig& js, const logging::LoggerPtr& log);

}  // namespace ombrix::nats
