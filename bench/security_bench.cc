// Validate of a signed request against a small policy (a principal
// allowlist, deny and allow globs and regular expressions), audit record
// included, written to a sink that drops it.
#include <benchmark/benchmark.h>

#include "agent/security.h"
#include "messages/signing.h"
#include "logging/logger.h"

namespace {

using namespace ombrix;

class DropSink : public logging::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

std::shared_ptr<agent::SecurityEnforcer> MakeEnforcer(const std::string& key) {
  agent::SecurityPolicy policy;
  policy.HMACSecret = key;
  policy.PrincipalAllowlist = {"ops", "deploy"};
  policy.CommandRules.DenyGlobs = {"rm", "/sbin/*"};
  policy.CommandRules.DenyRegexes = {R"(\brm\s+-rf\b)", "/etc/shadow"};
  policy.CommandRules.AllowGlobs = {"/usr/bin/*"};
  policy.CommandRules.AllowRegexes = {"^systemctl status "};
  policy.EnvVarAllowlist = {"LANG"};
  auto log = logging::New("info", "json", std::make_shared<DropSink>());
  auto e = agent::NewSecurityEnforcer(policy, *log);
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
