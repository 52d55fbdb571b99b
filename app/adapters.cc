#include "app/adapters.h"

#include "common/gotext.h"
#include "platform/read_file.h"

namespace ombrix::app {
namespace {

// The manager's subscription seen as the agent's.
class subscriptionAdapter : public agent::Subscription {
 public:
  explicit subscriptionAdapter(std::unique_ptr<nats::Subscription> s) : s_(std::move(s)) {}
  Error Unsubscribe() override { return s_->Unsubscribe(); }

 private:
  std::unique_ptr<nats::Subscription> s_;
};

}  // namespace

Result<std::unique_ptr<agent::Subscription>> natsAdapter::Subscribe(const std::string& subject,
                                                                    agent::MessageHandler handler) {
  auto sub = m_->Subscribe(subject, std::move(handler));
  if (!sub) return Fail(sub.error());
  return std::unique_ptr<agent::Subscription>(std::make_unique<subscriptionAdapter>(std::move(*sub)));
}

Result<std::unique_ptr<agent::Subscription>> natsAdapter::SubscribeCommandStream(
    const std::string& agent_id, const agent::CommandStreamOptions& opts, agent::StreamMessageHandler handler) {
  nats::CommandStreamOptions o;
  o.agent_id = agent_id;
  o.ack_wait = opts.AckWait;
  o.start_back = opts.StartBack;
  o.never_ack = opts.NeverAck;
  auto sub = m_->SubscribeCommandStream(
      o, [handler = std::move(handler)](const Context& ctx, const std::string& subject, const envelope::Envelope& env,
                                        const nats::StreamDelivery& d) {
        return handler(ctx, subject, env, agent::StreamDelivery{d.sequence, d.delivered, d.stored});
      });
  if (!sub) return Fail(sub.error());
  return std::unique_ptr<agent::Subscription>(std::make_unique<subscriptionAdapter>(std::move(*sub)));
}

Result<security::SecurityPolicy> securityPolicyFromConfig(const config::Config& cfg) {
  const config::SecurityConfig& sec = cfg.Security;
  security::SecurityPolicy p;
  p.HMACSecret = config::DecodedHMACSecret(sec);
  p.PrincipalAllowlist = sec.PrincipalAllowlist;
  p.CommandRules.AllowGlobs = sec.CommandAllowGlobs;
  p.CommandRules.AllowRegexes = sec.CommandAllowRegexes;
  p.CommandRules.DenyGlobs = sec.CommandDenyGlobs;
  p.CommandRules.DenyRegexes = sec.CommandDenyRegexes;
  p.EnvVarAllowlist = sec.EnvVarAllowlist;
  p.MaxArgsBytes = sec.MaxArgsBytes;
  p.ReplayWindow = sec.ReplayWindow;
  if (sec.DefaultPolicy == "deny" || sec.DefaultPolicy == "allow") p.DefaultPolicy = sec.DefaultPolicy;
  p.HMACSecretNext = config::DecodedHMACSecretNext(sec);
  p.SignedForm = sec.SignedForm;
  p.ClusterName = cfg.NATS.ClusterName;
  p.AgentID = cfg.Agent.ID;
  p.ClockSkew = sec.ClockSkew;
  p.MaxRequestAge = sec.MaxRequestAge;
  p.CancelPrincipals = sec.CancelPrincipals;
  for (size_t i = 0; i < sec.TrustedKeys.size(); ++i) {
    const config::TrustedKeyConfig& t = sec.TrustedKeys[i];
    security::TrustedKey key{t.ID, t.Principals, t.PublicKey};
    if (!t.PublicKeyFile.empty()) {
      // A public key file is a few hundred bytes; the bound keeps a wrong path cheap.
      auto text = platform::ReadFile(t.PublicKeyFile, kMaxKeyFileBytes);
      if (!text) return Fail(Wrap("security: trustedkeys[" + std::to_string(i) + "]: publickeyfile", text.error()));
      key.PublicKey = std::move(*text);
    }
    p.TrustedKeys.push_back(std::move(key));
  }
  return p;
}

}  // namespace ombrix::app
