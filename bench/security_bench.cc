// Validate of a signed request against a small policy (a principal
// allowlist, deny and allow globs and regular expressions), audit record
// included, written to a sink that drops it: in the first form under the
// shared HMAC key, and in the second form under the shared key and under an
// operator's Ed25519 key (its checks of target and time, its signature and
// its single-use memory included). Also the signatures' own costs.
#include <benchmark/benchmark.h>

#include "common/encoding.h"
#include "logging/logger.h"
#include "messages/ed25519.h"
#include "messages/signing.h"
#include "security/security.h"

namespace {

using namespace ombrix;

class DropSink : public logging::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

const Time kNow = Time::FromUnix(1767323045, 0);

const messages::Ed25519PrivateKey& OperatorKey() {
  static const auto* key = new messages::Ed25519PrivateKey(*messages::Ed25519PrivateKey::Generate());
  return *key;
}

std::shared_ptr<security::SecurityEnforcer> MakeEnforcer(const std::string& key) {
  security::SecurityPolicy policy;
  policy.TrustedKeys = {{"ops-1", {"ops"}, OperatorKey().PublicKey().Base64()}};
  policy.ClusterName = "prod";
  policy.AgentID = "web-01";
  policy.WallNow = [] { return kNow; };
  policy.HMACSecret = key;
  policy.PrincipalAllowlist = {"ops", "deploy"};
  policy.CommandRules.DenyGlobs = {"rm", "/sbin/*"};
  policy.CommandRules.DenyRegexes = {R"(\brm\s+-rf\b)", "/etc/shadow"};
  policy.CommandRules.AllowGlobs = {"/usr/bin/*"};
  policy.CommandRules.AllowRegexes = {"^systemctl status "};
  policy.EnvVarAllowlist = {"LANG"};
  auto log = logging::New("info", "json", std::make_shared<DropSink>());
  auto e = security::NewSecurityEnforcer(policy, *log);
  if (!e) std::abort();
  return *e;
}

messages::CommandRequest SignedRequest(const std::string& key) {
  messages::CommandRequest req;
  req.MessageID = "3f2a9c1e-7b64-4d0e-9a51-2c8e6f0d4b17";
  req.Principal = "ops";
  req.Command = "systemctl";
  req.Args = {"status", "nginx.service", "--no-pager"};
  req.Env = {{"LANG", "C.UTF-8"}};
  req.TimeoutSeconds = 30;
  req.Signature = messages::SignRequest(key, req);
  return req;
}

// n second-form requests with distinct ids, signed by the operator's key or
// the shared key.
std::vector<messages::CommandRequest> SignedV2Requests(const std::string& hmac_key, size_t n) {
  std::vector<messages::CommandRequest> out;
  for (size_t i = 0; i < n; ++i) {
    messages::CommandRequest req = SignedRequest(hmac_key);
    req.MessageID = "3f2a9c1e-7b64-4d0e-9a51-" + std::to_string(100000000000 + i);
    req.Signature.clear();
    req.TargetCluster = "prod";
    req.TargetAgentID = "web-01";
    req.IssuedAt = messages::FormatRequestTime(kNow);
    req.ExpiresAt = messages::FormatRequestTime(kNow.Add(std::chrono::seconds(60)));
    if (hmac_key.empty()) {
      req.KeyID = "ops-1";
      req.Algorithm = messages::kAlgorithmEd25519;
      req.Signature = HexEncode(OperatorKey().Sign(messages::CanonicalFormV2(req)));
    } else {
      req.KeyID = messages::HMACKeyID(hmac_key);
      req.Algorithm = messages::kAlgorithmHMACSHA256;
      req.Signature = messages::SignRequestV2HMAC(hmac_key, req);
    }
    out.push_back(std::move(req));
  }
  return out;
}

// Each request runs once, so a fresh enforcer (a restart, outside the timing)
// takes over after every batch.
void ValidateV2(benchmark::State& state, const std::string& hmac_key) {
  const std::string key(32, 'k');
  const auto requests = SignedV2Requests(hmac_key, 1000);
  std::shared_ptr<security::SecurityEnforcer> enforcer;
  const Context ctx;
  size_t i = 0;
  for (auto _ : state) {
    if (i % requests.size() == 0) {
      state.PauseTiming();
      enforcer = MakeEnforcer(key);
      state.ResumeTiming();
    }
    Error err = enforcer->Validate(ctx, requests[i++ % requests.size()]);
    if (err) state.SkipWithError(err.message().c_str());
  }
}

void BM_ValidateSignedV2Ed25519(benchmark::State& state) { ValidateV2(state, ""); }
BENCHMARK(BM_ValidateSignedV2Ed25519);

void BM_ValidateSignedV2HMAC(benchmark::State& state) { ValidateV2(state, std::string(32, 'k')); }
BENCHMARK(BM_ValidateSignedV2HMAC);

void BM_CanonicalFormV2(benchmark::State& state) {
  const auto req = SignedV2Requests("", 1).front();
  for (auto _ : state) benchmark::DoNotOptimize(messages::CanonicalFormV2(req));
}
BENCHMARK(BM_CanonicalFormV2);

// The signature check alone: an Ed25519 verification of a second form.
void BM_Ed25519Verify(benchmark::State& state) {
  const auto req = SignedV2Requests("", 1).front();
  const std::string form = messages::CanonicalFormV2(req);
  const std::string sig = *HexDecode(req.Signature);
  const messages::Ed25519PublicKey pub = OperatorKey().PublicKey();
  for (auto _ : state) {
    if (!pub.Verify(form, sig)) state.SkipWithError("does not verify");
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_ValidateSigned(benchmark::State& state) {
  const std::string key(32, 'k');
  auto enforcer = MakeEnforcer(key);
  const auto req = SignedRequest(key);
  const Context ctx;
  for (auto _ : state) {
    Error err = enforcer->Validate(ctx, req);
    if (err) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_ValidateSigned);

void BM_CanonicalForm(benchmark::State& state) {
  const auto req = SignedRequest("k");
  for (auto _ : state) benchmark::DoNotOptimize(messages::CanonicalForm(req));
}
BENCHMARK(BM_CanonicalForm);

void BM_HmacSha256(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string form = messages::CanonicalForm(SignedRequest(key));
  for (auto _ : state) benchmark::DoNotOptimize(messages::HmacSha256(key, form));
}
BENCHMARK(BM_HmacSha256);

}  // namespace

BENCHMARK_MAIN();
