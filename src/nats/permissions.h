// Broker permissions that keep every identity in its own lane.
//
// An agent may subscribe only to its own command and cancel subjects and
// publish only its own response, state, registration and output subjects
// and the cluster's heartbeat subject. It makes no requests, so it needs no
// reply inbox. An operator (the control plane, ombrix-cmd) may publish on
// every agent's command and cancel subjects and subscribe to what the
// agents publish. Creating and
// updating the cluster's streams is a right of its own, for the one
// identity that keeps stream provisioning on.
// AuthorizationEntry renders one user of a nats-server "authorization"
// block with those rights. Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nats/subjects.h"

namespace ombrix::nats {

struct Permissions {
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  bool operator==(const Permissions&) const = default;
};

// For the agent agent_id (a subject token; the caller checks it).
Permissions AgentPermissions(const SubjectBuilder& subjects, std::string_view agent_id);
// For an operator of the whole cluster.
Permissions OperatorPermissions(const SubjectBuilder& subjects);
// p plus what stream provisioning sends: the JetStream API's info, create
// and update requests of the cluster's two streams (three with
// response_stream), and the reply inboxes ("_INBOX.>": whoever holds it can
// also read replies meant for other clients' requests).
Permissions WithStreamProvisioning(Permissions p, const SubjectBuilder& subjects, bool response_stream = false);

// The prefix of an agent's reply inboxes when it reads the commands stream:
// "_INBOX_" + agent_id, so that its rights cover its own replies only.
std::string AgentInboxPrefix(std::string_view agent_id);
// p plus what reading agent_id's commands from the commands stream takes:
// looking up and creating its own durable consumer, fetching from it and
// acknowledging its messages, and the agent's own reply inboxes.
Permissions WithCommandStream(Permissions p, const SubjectBuilder& subjects, std::string_view agent_id);
// p plus what publishing agent_id's responses into the responses stream
// takes beyond its response subject: the agent's own reply inboxes, where
// the stream's acknowledgements arrive.
Permissions WithResponseStream(Permissions p, std::string_view agent_id);

// Who a broker user entry is for: exactly one of the two is set.
struct BrokerUser {
  std::string nkey;  // an NKey user public key ("U...")
  std::string user;  // a user name (a password, or a certificate mapping, is the broker's)
};

// One entry of a nats-server "authorization { users = [...] }" list, after
// a "# comment" line: the user or nkey and the allow lists of p. Strings
// are double-quoted with '"' and '\' escaped; the caller keeps control
// characters out of them.
std::string AuthorizationEntry(const BrokerUser& who, const Permissions& p, std::string_view comment);

}  // namespace ombrix::nats
