#include "app/adapters.h"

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

agent::SecurityPolicy securityPolicyFromConfig(const config::SecurityConfig& sec) {
  agent::SecurityPolicy p;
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
  return p;
}

}  // namespace ombrix::app
