// Joins the agent to the transport: the NATS manager and its subject scheme
// seen through the agent's interfaces, and the security policy built from
// the configuration.
#pragma once

#include <memory>

#include "agent/interfaces.h"
#include "config/config.h"
#include "nats/manager.h"
#include "security/security.h"

namespace ombrix::app {

// The manager as the agent's NATSClient; calls and subscriptions pass
// through unchanged. The adapter shares ownership of the manager: a command
// handler that outlives the daemon's shutdown deadline may still publish
// through it, and gets the manager's "shut down" error instead of freed
// memory.
class natsAdapter : public agent::NATSClient {
 public:
  explicit natsAdapter(std::shared_ptr<nats::Manager> m) : m_(std::move(m)) {}
  Error Health(const Context& ctx) override { return m_->Health(ctx); }
  Error PublishEnvelope(const Context& ctx, const std::string& subject, const envelope::Envelope& env) override {
    return m_->PublishEnvelope(ctx, subject, env);
  }
  Result<std::unique_ptr<agent::Subscription>> Subscribe(const std::string& subject,
                                                         agent::MessageHandler handler) override;
  Result<std::unique_ptr<agent::Subscription>> SubscribeCommandStream(const std::string& agent_id,
                                                                      const agent::CommandStreamOptions& opts,
                                                                      agent::StreamMessageHandler handler) override;
  int64_t MaxPayload() const override { return m_->MaxPayload(); }

 private:
  const std::shared_ptr<nats::Manager> m_;
};

// The manager's subject scheme as the agent's Subjects.
class subjectsAdapter : public agent::Subjects {
 public:
  explicit subjectsAdapter(nats::SubjectBuilder b) : b_(std::move(b)) {}
  std::string AgentCommand(std::string_view id) const override { return b_.AgentCommand(id); }
  std::string AgentHeartbeat() const override { return b_.AgentHeartbeat(); }
  std::string AgentResponse(std::string_view id) const override { return b_.AgentResponse(id); }
  std::string AgentState(std::string_view id) const override { return b_.AgentState(id); }
  std::string AgentOutput(std::string_view id) const override { return b_.AgentOutput(id); }
  std::string AgentCancel(std::string_view id) const override { return b_.AgentCancel(id); }
  std::string BootstrapRegister(std::string_view id) const override { return b_.BootstrapRegister(id); }
  std::string Cluster() const override { return b_.Cluster(); }
  std::string Prefix() const override { return b_.Prefix(); }

 private:
  nats::SubjectBuilder b_;
};

inline constexpr size_t kMaxKeyFileBytes = 16 * 1024;

// The enforcer's policy from the security section, addressed to the agent
// id and cluster of cfg. Reads each trusted key's publickeyfile; error:
// "security: trustedkeys[%d]: publickeyfile: <read error>".
Result<security::SecurityPolicy> securityPolicyFromConfig(const config::Config& cfg);

}  // namespace ombrix::app
