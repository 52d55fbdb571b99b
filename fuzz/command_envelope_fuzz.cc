// The agent's whole untrusted path on arbitrary bytes, as the command
// subject delivers them: envelope Unmarshal, CommandRequest decoding, and the
// security enforcer's Validate and AppliedEnv, under a keyed policy, under an
// open one with a replay window (so that inputs without a valid signature
// still reach the later checks), and under a policy that requires the second
// signed form, trusting a shared key and an Ed25519 key. Audit records are
// written as JSON into a discarding sink, so the log writer sees hostile text
// too.
//
// The second form's signature cannot be guessed, so a request whose message
// id starts with "sig:" is signed by the harness (with the key its algorithm
// names) before it is checked: the later checks see forged-but-signed fields.
// That enforcer's clock reads a moment the input chooses (its issued_at,
// moved by the length of its command: from 10 seconds before to 6 minutes
// after), so the time checks pass or fail by the input, the clock jumps back
// and forth between inputs, and it holds at most 64 ids: expiry, a clock
// stepped back and a full memory are all reached.
//
// Besides not crashing, hanging or growing without bound, it checks:
//   - a decoded envelope encodes, decodes again, and encodes to the same bytes;
//   - an accepted request has a timeout in the signed 32-bit range, an
//     absolute program path in clean form, and a program no deny glob matches;
//   - an accepted second-form request is addressed to this agent, valid now
//     within the bounds, signed by the key it names (an Ed25519 key only for
//     its principals), and no second-form request is accepted twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/encoding.h"
#include "envelope/envelope.h"
#include "logging/logger.h"
#include "messages/ed25519.h"
#include "messages/messages.h"
#include "messages/signing.h"
#include "security/glob.h"
#include "security/security.h"

namespace {

using ombrix::security::SecurityEnforcer;
using ombrix::security::SecurityPolicy;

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

// The second-form enforcer's world: 2026-01-01T00:00:00Z onwards.
const ombrix::Time kV2Start = ombrix::Time::FromUnix(1767225600, 0);
ombrix::Time g_v2_now = kV2Start;
const std::string kHMACKey = "fuzz-shared-key-0123456789abcdef";
constexpr const char* kEd25519PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
constexpr auto kSkew = std::chrono::seconds(30);
constexpr auto kMaxAge = std::chrono::minutes(5);

struct Enforcers {
  std::shared_ptr<SecurityEnforcer> keyed;
  std::shared_ptr<SecurityEnforcer> open;
  std::shared_ptr<SecurityEnforcer> v2;
  std::shared_ptr<ombrix::messages::Ed25519PrivateKey> ed25519;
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
    auto ed = ombrix::messages::Ed25519PrivateKey::ParsePEM(kEd25519PEM);
    if (!ed) std::abort();
    SecurityPolicy v2 = BasePolicy();
    v2.HMACSecret = kHMACKey;
    v2.TrustedKeys = {{"ops-key", {"ops"}, ed->PublicKey().PEM()}};
    v2.SignedForm = "v2";
    v2.ClusterName = "prod";
    v2.AgentID = "web-01";
    v2.ClockSkew = kSkew;
    v2.MaxRequestAge = kMaxAge;
    v2.WallNow = [] { return g_v2_now; };
    v2.MaxSingleUseEntries = 64;
    auto k = ombrix::security::NewSecurityEnforcer(keyed, *log);
    auto o = ombrix::security::NewSecurityEnforcer(open, *log);
    auto t = ombrix::security::NewSecurityEnforcer(v2, *log);
    if (!k || !o || !t) std::abort();
    return new Enforcers{*k, *o, *t, std::make_shared<ombrix::messages::Ed25519PrivateKey>(std::move(*ed))};
  }();
  return *e;
}

void Resign(ombrix::messages::CommandRequest& req, const Enforcers& e) {
  const std::string form = ombrix::messages::CanonicalFormV2(req);
  req.Signature = req.Algorithm == ombrix::messages::kAlgorithmEd25519
                      ? ombrix::HexEncode(e.ed25519->Sign(form))
                      : ombrix::HexEncode(ombrix::messages::HmacSha256(kHMACKey, form));
}

// Second-form requests accepted so far, by their signed bytes.
std::unordered_set<std::string>& AcceptedForms() {
  static auto* forms = new std::unordered_set<std::string>();
  return *forms;
}

void CheckAcceptedV2(const ombrix::messages::CommandRequest& req, const Enforcers& e) {
  namespace m = ombrix::messages;
  if (!m::UsesSignedFormV2(req)) std::abort();  // the policy requires it
  if (req.TargetCluster != "prod" || req.TargetAgentID != "web-01") std::abort();
  auto issued = m::ParseRequestTime(req.IssuedAt);
  auto expires = m::ParseRequestTime(req.ExpiresAt);
  if (!issued || !expires || *expires < *issued || *expires - *issued > kMaxAge) std::abort();
  if (*issued - g_v2_now > kSkew || g_v2_now > *expires || kV2Start - *issued > kSkew) std::abort();
  auto sig = ombrix::HexDecode(req.Signature);
  if (!sig) std::abort();
  const std::string form = m::CanonicalFormV2(req);
  if (req.Algorithm == m::kAlgorithmHMACSHA256) {
    if (req.KeyID != m::HMACKeyID(kHMACKey) || *sig != m::HmacSha256(kHMACKey, form)) std::abort();
  } else if (req.Algorithm == m::kAlgorithmEd25519) {
    if (req.KeyID != "ops-key" || req.Principal != "ops" || !e.ed25519->PublicKey().Verify(form, *sig)) std::abort();
  } else {
    std::abort();
  }
  auto& forms = AcceptedForms();
  if (!forms.insert(form).second) std::abort();  // accepted twice
  if (forms.size() > 100000) forms.clear();      // a bound for long runs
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
    auto m = ombrix::security::GlobMatch(g, req.Command);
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

  const auto issued = ombrix::messages::ParseRequestTime(req->IssuedAt);
  g_v2_now = issued ? issued->Add(std::chrono::seconds(static_cast<int64_t>(req->Command.size() % 400) - 10))
                    : kV2Start;
  if (req->MessageID.starts_with("sig:")) Resign(*req, e);
  if (!e.v2->Validate(ombrix::Context::Background(), *req)) {
    CheckAccepted(*req);
    CheckAcceptedV2(*req, e);
  }
  return 0;
}
