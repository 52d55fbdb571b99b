#include "config/start_check.h"

#include "common/gotext.h"
#include "common/subject_token.h"

namespace ombrix::config {
namespace {

Error checkToken(std::string_view what, std::string_view value) {
  if (IsSubjectToken(value)) return Error();
  return Error::New(std::string(what) + " " + Quote(value) +
                    " must be one subject token (ASCII letters, digits and punctuation other than '.', '*' and '>')");
}

}  // namespace

Error CheckAgentID(std::string_view id) { return checkToken("agent id", id); }

Error CheckClusterName(std::string_view name) { return checkToken("cluster name", name); }

Error CheckStart(const Config& cfg) {
  if (cfg.Agent.ID.empty()) {
    return Error::New("agent: cfg.Agent.AgentID is required (set via config or bootstrap \xe2\x80\x94 Task 6)");
  }
  if (Error err = CheckAgentID(cfg.Agent.ID)) return Wrap("agent", err);
  if (cfg.NATS.Mode != kNATSModeExternal) {
    return Error::New("agent: NATS mode must be external, got " + Quote(cfg.NATS.Mode));
  }
  if (Error err = CheckClusterName(cfg.NATS.ClusterName)) return Wrap("nats", err);
  if (cfg.Agent.CommandSource == kCommandSourceStream && !cfg.NATS.JetStream.Enabled) {
    return Error::New("agent: commandsource stream needs nats.jetstream.enabled: the commands come from the "
                      "cluster's commands stream");
  }
  if (cfg.NATS.JetStream.ResponseStream && (!cfg.NATS.JetStream.Enabled || !cfg.NATS.Outbox.Enabled)) {
    return Error::New("nats: jetstream.responsestream needs nats.jetstream.enabled and nats.outbox.enabled: "
                      "the outbox holds each response until the responses stream acknowledges it");
  }
  return Error();
}

}  // namespace ombrix::config
