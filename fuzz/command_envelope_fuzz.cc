// The agent's whole untrusted path on arbitrary bytes, as the command
// subject delivers them: envelope Unmarshal, CommandRequest decoding, and the
// security enforcer's Validate and AppliedEnv, once under a keyed policy and
// once under an open one with a replay window (so that inputs without a valid
// signature still reach the later checks). Audit records are written as JSON
// into a discarding sink, so the log writer sees hostile text too.
//
// Besides not crashing, hanging or growing without bound, it checks:
//   - a decoded envelope encodes, decodes again, and encodes to the same bytes;
//   - an accepted request has a timeout in the signed 32-bit range, an
//     absolute program path in clean form, and a program no deny glob matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/glob.h"
#include "agent/security.h"
#include "envelope/envelope.h"
#include "logging/logger.h"
#include "messages/messages.h"

namespace {

using ombrix::agent::SecurityEnforcer;
using ombrix::agent::SecurityPolicy;

class DiscardSink : public ombrix::logging::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

const std::vector<std::string> kDenyGlobs = {"/bin/rm", "*sh", "/usr/bin/[a-c]*"};

SecurityPolicy BasePolicy() {
  SecurityPolicy p;
  p.PrincipalAllowlist = {"ops", "deploy"};
  p.CommandRules.AllowGlobs = {"/bin/*", "/usr/bin/*", "echo", "l?"};
  p.CommandRules.AllowRegexes = {"^uptime( |$)", "(?i)^cat /var/log/[a-z]+$"};
  p.CommandRules.DenyGlobs = kDenyGlobs;
  p.CommandRules.DenyRegexes = {"--force", "passwd", "\\.\\./"};
  p.EnvVarAllowlist = {"LANG", "TZ"};
  p.MaxArgsBytes = 256;
  p.DefaultPolicy = "deny";
  return p;
}

ombrix::Time g_now = ombrix::Time::FromUnix(1767225600, 0);

struct Enforcers {
  std::shared_ptr<SecurityEnforcer> keyed;
  std::shared_ptr<SecurityEnforcer> open;
};

const Enforcers& Get() {
  static const Enforcers* e = [] {
    auto log = ombrix::logging::New("info", "json", std::make_shared<DiscardSink>());
    if (!log) std::abort();
    SecurityPolicy keyed = BasePolicy();
    keyed.HMACSecret = "0123456789abcdef0123456789abcdef";
    SecurityPolicy open = BasePolicy();
    open.ReplayWindow = std::chrono::seconds(30);
    open.Now = [] { return g_now; };
    auto k = ombrix::agent::NewSecurityEnforcer(keyed, *log);
    auto o = ombrix::agent::NewSecurityEnforcer(open, *log);
    if (!k || !o) std::abort();
    return new Enforcers{*k, *o};
  }();
  return *e;
}

bool CleanAbsolute(std::string_view p) {
  const std::string slashed = std::string(p) + "/";
  return p == "/" || (p.find("//") == std::string_view::npos && !p.ends_with('/') &&
                      slashed.find("/./") == std::string::npos && slashed.find("/../") == std::string::npos);
}

void CheckAccepted(const ombrix::messages::CommandRequest& req) {
  if (req.TimeoutSeconds < INT32_MIN || req.TimeoutSeconds > INT32_MAX) std::abort();
  if (req.Command.starts_with('/') && !CleanAbsolute(req.Command)) std::abort();
  for (const auto& g : kDenyGlobs) {
    auto m = ombrix::agent::GlobMatch(g, req.Command);
    if (!m || *m) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto env = ombrix::envelope::Unmarshal(bytes);
  if (!env) return 0;

  auto encoded = ombrix::envelope::Marshal(*env);
  if (!encoded) std::abort();
  auto again = ombrix::envelope::Unmarshal(*encoded);
  if (!again) std::abort();
  auto encoded_again = ombrix::envelope::Marshal(*again);
  if (!encoded_again || *encoded_again != *encoded) std::abort();

  auto req = ombrix::messages::UnmarshalCommandRequest(env->Payload);
  if (!req) return 0;
  req->MessageID = env->MessageID;  // as the command handler does

  const Enforcers& e = Get();
  g_now = g_now.Add(std::chrono::seconds(1));
  for (const auto& enforcer : {e.keyed, e.open}) {
    if (!enforcer->Validate(ombrix::Context::Background(), *req)) CheckAccepted(*req);
    const auto applied = enforcer->AppliedEnv(req->Env);
    if (applied.size() > 2) std::abort();
  }
  return 0;
}
