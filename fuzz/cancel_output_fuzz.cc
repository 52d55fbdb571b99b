// The two newer untrusted paths on arbitrary bytes. As the cancel subject
// delivers them: envelope Unmarshal, CancelRequest decoding, and the
// enforcer's ValidateCancel under a keyed policy (shared key and an Ed25519
// key, with cancel principals) and under an open one. As an operator's
// client receives live output: CommandOutput decoding.
//
// A cancel's signature cannot be guessed, so one whose message id starts
// with "sig:" is signed by the harness (with the key its algorithm names)
// before it is checked. The keyed enforcer's clock reads the cancel's
// issued_at moved by the length of its principal (from 10 seconds before to
// 6 minutes after), and it holds at most 64 ids.
//
// Besides not crashing, hanging or growing without bound, it checks:
//   - a decoded cancel and a decoded output message, once encoded, decode
//     and encode to the same bytes (an output message keeps its bytes);
//   - an accepted cancel names the running command "c1", comes from its
//     principal "ops" or the cancel principal "admin", and, under the keyed
//     policy, is addressed to this agent, valid now and signed by the key it
//     names (an Ed25519 key only for its principals); no signed cancel is
//     accepted twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/command_queue.h"
#include "common/encoding.h"
#include "envelope/envelope.h"
#include "logging/logger.h"
#include "messages/ed25519.h"
#include "messages/messages.h"
#include "messages/signing.h"
#include "security/security.h"

namespace {

namespace m = ombrix::messages;
using ombrix::security::SecurityEnforcer;
using ombrix::security::SecurityPolicy;

class DiscardSink : public ombrix::logging::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

const ombrix::Time kStart = ombrix::Time::FromUnix(1767225600, 0);  // 2026-01-01T00:00:00Z
ombrix::Time g_now = kStart;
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
  std::shared_ptr<m::Ed25519PrivateKey> ed25519;
};

const Enforcers& Get() {
  static const Enforcers* e = [] {
    auto log = ombrix::logging::New("info", "json", std::make_shared<DiscardSink>());
    if (!log) std::abort();
    auto ed = m::Ed25519PrivateKey::ParsePEM(kEd25519PEM);
    if (!ed) std::abort();
    SecurityPolicy keyed;
    keyed.DefaultPolicy = "deny";
    keyed.HMACSecret = kHMACKey;
    keyed.TrustedKeys = {{"ops-key", {"ops"}, ed->PublicKey().PEM()}};
    keyed.ClusterName = "prod";
    keyed.AgentID = "web-01";
    keyed.ClockSkew = kSkew;
    keyed.MaxRequestAge = kMaxAge;
    keyed.CancelPrincipals = {"admin"};
    keyed.WallNow = [] { return g_now; };
    keyed.MaxSingleUseEntries = 64;
    SecurityPolicy open;
    open.DefaultPolicy = "deny";
    open.CancelPrincipals = {"admin"};
    auto k = ombrix::security::NewSecurityEnforcer(keyed, *log);
    auto o = ombrix::security::NewSecurityEnforcer(open, *log);
    if (!k || !o) std::abort();
    return new Enforcers{*k, *o, std::make_shared<m::Ed25519PrivateKey>(std::move(*ed))};
  }();
  return *e;
}

ombrix::Result<std::string> Lookup(const std::string& id) {
  if (id == "c1") return std::string("ops");
  return ombrix::Fail(ombrix::agent::ErrNoSuchCommand());
}

void CheckAcceptedSigned(const m::CancelRequest& c, const Enforcers& e) {
  if (c.TargetCluster != "prod" || c.TargetAgentID != "web-01") std::abort();
  auto issued = m::ParseRequestTime(c.IssuedAt);
  auto expires = m::ParseRequestTime(c.ExpiresAt);
  if (!issued || !expires || *expires < *issued || *expires - *issued > kMaxAge) std::abort();
  if (*issued - g_now > kSkew || g_now > *expires) std::abort();
  auto sig = ombrix::HexDecode(c.Signature);
  if (!sig) std::abort();
  const std::string form = m::CanonicalCancelForm(c);
  if (c.Algorithm == m::kAlgorithmHMACSHA256) {
    if (c.KeyID != m::HMACKeyID(kHMACKey) || *sig != m::HmacSha256(kHMACKey, form)) std::abort();
  } else if (c.Algorithm == m::kAlgorithmEd25519) {
    if (c.KeyID != "ops-key" || c.Principal != "ops" || !e.ed25519->PublicKey().Verify(form, *sig)) std::abort();
  } else {
    std::abort();
  }
  static auto* accepted = new std::unordered_set<std::string>();
  if (!accepted->insert(form).second) std::abort();  // accepted twice
  if (accepted->size() > 100000) accepted->clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto out = m::UnmarshalCommandOutput(bytes)) {
    // Texts that are not UTF-8 are made so on the first encoding; from then
    // on a message encodes and decodes back to itself.
    auto encoded = m::Marshal(*out);
    if (!encoded) std::abort();
    auto back = m::UnmarshalCommandOutput(*encoded);
    if (!back || m::Marshal(*back).value_or("") != *encoded) std::abort();
    if (back->Data != out->Data || back->Seq != out->Seq || back->Last != out->Last) std::abort();
  }

  auto env = ombrix::envelope::Unmarshal(bytes);
  if (!env) return 0;
  auto cancel = m::UnmarshalCancelRequest(env->Payload);
  if (!cancel) return 0;
  {
    auto encoded = m::Marshal(*cancel);
    if (!encoded) std::abort();
    auto back = m::UnmarshalCancelRequest(*encoded);
    if (!back || m::Marshal(*back).value_or("") != *encoded) std::abort();
  }
  cancel->MessageID = env->MessageID;  // as the cancel handler does

  const Enforcers& e = Get();
  const auto issued = m::ParseRequestTime(cancel->IssuedAt);
  g_now = issued ? issued->Add(std::chrono::seconds(static_cast<int64_t>(cancel->Principal.size() % 400) - 10))
                 : kStart;
  if (cancel->MessageID.starts_with("sig:")) {
    const std::string form = m::CanonicalCancelForm(*cancel);
    cancel->Signature = cancel->Algorithm == m::kAlgorithmEd25519 ? ombrix::HexEncode(e.ed25519->Sign(form))
                                                                  : ombrix::HexEncode(m::HmacSha256(kHMACKey, form));
  }
  for (const auto& enforcer : {e.keyed, e.open}) {
    if (enforcer->ValidateCancel(ombrix::Context::Background(), *cancel, Lookup)) continue;
    if (cancel->CommandID != "c1" || (cancel->Principal != "ops" && cancel->Principal != "admin")) std::abort();
    if (enforcer == e.keyed) CheckAcceptedSigned(*cancel, e);
  }
  return 0;
}
