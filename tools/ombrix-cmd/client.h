// The operator's side of the command protocol: sign a request for each of
// several agents, publish them all at once on the agents' command subjects,
// and collect the correlated responses as they arrive. Also finds the agents
// that are alive by listening to their heartbeats.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "envelope/envelope.h"
#include "logging/logger.h"
#include "messages/messages.h"
#include "nats/manager.h"
#include "tools/ombrix-cmd/signer.h"

namespace ombrix::cmd {

// Where the broker is and how to log in to it.
struct Broker {
  std::string server = "nats://127.0.0.1:4222";  // broker URL
  std::string token;                             // broker token; empty: none
  std::string credentials;                       // broker credentials file; empty: none
  std::string cluster = "default";
  std::string nkey_seed_file;   // NKey seed file of the operator's identity; empty: none
  std::string tls_ca;           // PEM trust anchors of the broker's certificate
  std::string tls_cert;         // PEM client certificate, with tls_key
  std::string tls_key;          // its PEM private key
  std::string tls_server_name;  // name the broker's certificate must carry
};

// The command to run on every agent.
struct Command {
  std::string principal;
  Signer sign;  // empty: requests are not signed
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string working_dir;
  std::string user;
  int64_t timeout_seconds = 0;  // 0: the agent's default
  bool follow = false;          // ask for the output as it comes (stream_output)
  CancelSigner sign_cancel;     // signs the cancels RunOn sends when interrupted; empty: unsigned
};

// The broker as the client uses it. Handlers run on a delivery thread of
// the transport; Unsubscribe does not wait for a handler call already
// running, so a handler owns (shares) everything it touches.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual const nats::SubjectBuilder& Subjects() const = 0;
  virtual Error Publish(const std::string& subject, const envelope::Envelope& env) = 0;
  virtual Result<std::unique_ptr<nats::Subscription>> Subscribe(const std::string& subject,
                                                                nats::MessageHandler handler) = 0;
};

// A connected transport over a NATS manager (no JetStream, no reconnects),
// shut down when destroyed; any TLS setting makes the connection a TLS one.
// Errors are the manager's.
Result<std::unique_ptr<Transport>> Connect(const Broker& broker, logging::LoggerPtr log);

// Whether id can be an agent's id in a subject: one token of printable
// ASCII without ".", "*" or ">".
bool ValidAgentID(std::string_view id);

// What became of the command on one agent: its response, or the error that
// stands in for it (not sent, no answer in time, an answer that does not
// decode).
struct Outcome {
  std::string agent_id;
  std::optional<messages::CommandResponse> response;
  Error error;
};

// "no response from agent"; outcomes without an answer wrap it.
const Error& ErrNoAnswer();

// Sends cmd to every agent of agents (distinct, valid ids) without waiting
// between them: each request travels in its own envelope and is signed with
// that envelope's message id (and, in the second form, for its own agent). Waits up to wait (from the last publish) for
// the answers. on_outcome runs on the calling thread once per agent: as each
// answer arrives, then for every agent still silent when the wait ends.
// Returns the outcomes in the order of agents. An answer counts only when
// it carries the request's id as its correlation id and comes on the
// response subject of the agent the request went to.
std::vector<Outcome> RunOn(Transport& t, const Command& cmd, const std::vector<std::string>& agents,
                           std::chrono::milliseconds wait, const std::function<void(const Outcome&)>& on_outcome);

// The full form of RunOn.
struct RunOptions {
  std::chrono::milliseconds wait{0};
  std::function<void(const Outcome&)> on_outcome;
  // Each request's message id once it is sent.
  std::function<void(const std::string& agent_id, const std::string& message_id)> on_sent;
  // With Command::follow: every live output message from an agent, in the
  // order of arrival. An agent's outcome waits (a short while) for its last
  // output message, which the agent sends before its response.
  std::function<void(const std::string& agent_id, const messages::CommandOutput& out)> on_output;
  // When this ends (the operator pressed Ctrl-C), a cancel goes to every
  // agent that has not answered yet, and RunOn keeps waiting for the
  // answers until wait has passed since the cancels went out.
  Context interrupt;
  // A cancel that could not be sent, or that the agent refused, and why.
  std::function<void(const std::string& agent_id, const std::string& why)> on_cancel_failed;
};
std::vector<Outcome> RunOn(Transport& t, const Command& cmd, const std::vector<std::string>& agents,
                           const RunOptions& opts);

// How long an outcome waits for the agent's last live output message once
// its response is in.
inline constexpr std::chrono::milliseconds kLastOutputGrace{2000};

// The cancel request for the command message_id on agent agent_id: the
// envelope, its body signed with sign (when set).
Result<envelope::Envelope> NewCancel(const nats::SubjectBuilder& subjects, const std::string& principal,
                                     const CancelSigner& sign, const std::string& agent_id,
                                     const std::string& message_id);

// What became of a cancel sent on its own (ombrix-cmd cancel): the
// command's response (cancelled, or finished meanwhile), or the agent's
// refusal of the cancel.
struct CancelOutcome {
  std::optional<messages::CommandResponse> command;  // the command's answer
  std::optional<messages::CommandResponse> refusal;  // the agent's answer to the cancel
  Error error;                                       // neither came: why
};
CancelOutcome CancelOn(Transport& t, const std::string& principal, const CancelSigner& sign,
                       const std::string& agent_id, const std::string& message_id, std::chrono::milliseconds wait);

// What the heartbeat subject said within a listening window. Anyone who may
// publish there can name any id: this is not an authenticated list.
struct Discovery {
  std::vector<std::string> agents;  // sorted
  // Distinct valid ids heard once the share of the cap open at that moment
  // was taken (counted up to kMaxDiscoveredAgents; ignored_capped: more).
  size_t ignored = 0;
  bool ignored_capped = false;
  // Heartbeats that cannot be an agent's: they do not decode, or their id is
  // not ValidAgentID (a wildcard, a dot, a byte outside printable ASCII).
  size_t forged_looking = 0;
};

// The ids of the agents whose heartbeats arrive within listen. At most
// kMaxDiscoveredAgents ids are kept, and fairly over the window: half of
// them from the start, the rest opening evenly until its end, so a burst of
// ids at the start cannot take every place from agents heard later. An id
// once kept is never dropped.
inline constexpr size_t kMaxDiscoveredAgents = 10000;
Result<Discovery> DiscoverAgents(Transport& t, std::chrono::milliseconds listen);

// How many ids discovery may have kept after elapsed of a window of listen.
size_t DiscoveryShare(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds listen);

// Exit statuses: the remote exit code when the command exited normally, else
// one of these.
inline constexpr int kExitTimedOut = 124;
inline constexpr int kExitRejected = 125;
inline constexpr int kExitNotRun = 126;
inline constexpr int kExitSignalled = 128;
inline constexpr int kExitCancelled = 130;   // the command was cancelled (status "cancelled")
inline constexpr int kExitInterrupted = 131;  // a second Ctrl-C: left without the answers
inline constexpr int kExitNoAnswer = 69;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitLocalFailure = 1;
int ExitStatus(const messages::CommandResponse& r);
// kExitNoAnswer for a missing answer, kExitLocalFailure for another error.
int ExitStatus(const Outcome& o);
// 0 when every outcome's status is 0, else the status of the first that is
// not, in the order given.
int CombinedStatus(const std::vector<Outcome>& outcomes);

// One line of JSON for scripts: {"agent_id":...,"exit_status":N,
// "response":{...the response body...}} or, without an answer,
// {"agent_id":...,"exit_status":N,"error":"..."}.
std::string OutcomeJSON(const Outcome& o);

}  // namespace ombrix::cmd
