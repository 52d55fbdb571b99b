#include "bootstrap/engine.h"

#include <algorithm>

#include "common/gotext.h"
#include "common/url_redact.h"

namespace ombrix::bootstrap {
namespace {

// Whether a URL carries user information, which the state file holds only
// with its secret replaced (the same authority rule as RedactURL).
bool hasUserInfo(std::string_view url) {
  const size_t sep = url.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  return url.substr(start, end - start).find('@') != std::string_view::npos;
}

// The state file keys of the members in which a stored configuration differs
// from the given one, comma-separated, or empty. The join URL is compared as
// it is stored, and the join token, never stored, not at all.
std::string differingMembers(const Configuration& stored, const Configuration& given) {
  std::string out;
  auto check = [&out](bool same, std::string_view key) {
    if (same) return;
    if (!out.empty()) out += ",";
    out += key;
  };
  check(stored.Mode == given.Mode, "mode");
  check(stored.ClusterName == given.ClusterName, "cluster_name");
  check(stored.AgentID == given.AgentID, "agent_id");
  check(stored.NodeRole == given.NodeRole, "node_role");
  check(stored.JoinURL == RedactURL(given.JoinURL), "join_url");
  check(stored.ConfigPath == given.ConfigPath, "config_path");
  check(stored.DryRun == given.DryRun, "dry_run");
  return out;
}

// Why a loaded state cannot go on with its stored configuration, or empty. A
// dry run must not stand in for the real run after it (its install wrote
// nothing), inputs the operator corrected must not be ignored, and a join URL
// stored without its secret cannot be installed.
std::string reconfigureReason(const State& st, const std::optional<Configuration>& given) {
  const bool past_configure =
      st.Phase == kPhaseValidate || st.Phase == kPhaseInstall || st.Phase == kPhaseVerify || st.Phase == kPhaseDone;
  if (!past_configure || !st.Config) return {};
  if (st.Config->DryRun) return "the stored configuration is a dry run";
  // A finished host keeps its configuration: installing again would replace
  // the file and whatever was added to it by hand.
  if (st.Phase == kPhaseDone) return {};
  if (given) {
    if (std::string differ = differingMembers(*st.Config, *given); !differ.empty()) {
      return "the given inputs differ from the stored configuration: " + differ;
    }
  }
  if (hasUserInfo(st.Config->JoinURL)) return "the stored join URL lacks the secret of its user information";
  return {};
}

}  // namespace

Result<std::unique_ptr<Engine>> NewEngine(EngineConfig cfg) {
  if (!cfg.Detector) return Fail("bootstrap: EngineConfig.Detector is required");
  if (!cfg.Configurer) return Fail("bootstrap: EngineConfig.Configurer is required");
  if (!cfg.Validator) return Fail("bootstrap: EngineConfig.Validator is required");
  if (!cfg.Installer) return Fail("bootstrap: EngineConfig.Installer is required");
  if (!cfg.Verifier) return Fail("bootstrap: EngineConfig.Verifier is required");
  if (cfg.StatePath.empty()) cfg.StatePath = std::string(kDefaultStatePath);
  cfg.Logger = logging::OrDefault(cfg.Logger);
  if (!cfg.Now) cfg.Now = SystemNow;
  return std::unique_ptr<Engine>(new Engine(std::move(cfg)));
}

Engine::Engine(EngineConfig cfg)
    : state_path_(std::move(cfg.StatePath)),
      log_(std::move(cfg.Logger)),
      now_(std::move(cfg.Now)),
      detector_(std::move(cfg.Detector)),
      configurer_(std::move(cfg.Configurer)),
      validator_(std::move(cfg.Validator)),
      installer_(std::move(cfg.Installer)),
      verifier_(std::move(cfg.Verifier)),
      given_(std::move(cfg.Given)) {}

Phase NextPhase(std::string_view phase) {
  if (phase == kPhaseDetect) return Phase(kPhaseConfigure);
  if (phase == kPhaseConfigure) return Phase(kPhaseValidate);
  if (phase == kPhaseValidate) return Phase(kPhaseInstall);
  if (phase == kPhaseInstall) return Phase(kPhaseVerify);
  return Phase(kPhaseDone);
}

RunResult Engine::Run(const Context& ctx) {
  auto loaded = LoadState(state_path_);
  if (!loaded) return {std::nullopt, Wrap("bootstrap: load state", loaded.error())};
  State st;
  if (*loaded) {
    st = std::move(**loaded);
    if (const std::string why = reconfigureReason(st, given_); !why.empty()) {
      log_->Info(ctx, "bootstrap: configuring again",
                 {{"state_path", state_path_}, {"phase", st.Phase}, {"reason", why}});
      st.Phase = Phase(kPhaseConfigure);
      st.CompletedAt.reset();
    } else if (st.Phase == kPhaseDone) {
      if (given_ && st.Config) {
        Configuration given = *given_;
        given.DryRun = st.Config->DryRun;  // a dry run of a finished host has nothing to report
        if (const std::string differ = differingMembers(*st.Config, given); !differ.empty()) {
          log_->Warn(ctx, "bootstrap: already complete; the given inputs were not used",
                     {{"state_path", state_path_},
                      {"differing", differ},
                      {"hint", "remove the state file to bootstrap again"}});
        }
      }
      if (st.CompletedAt) {
        log_->Info(ctx, "bootstrap: already complete; nothing to do",
                   {{"state_path", state_path_}, {"completed_at", *st.CompletedAt}});
      } else {
        log_->Info(ctx, "bootstrap: already complete; nothing to do",
                   {{"state_path", state_path_}, {"completed_at", ""}});
      }
      return {std::move(st), Error()};
    } else {
      log_->Info(ctx, "bootstrap: resuming from checkpoint", {{"state_path", state_path_}, {"phase", st.Phase}});
    }
  } else {
    st = NewState(now_());
    log_->Info(ctx, "bootstrap: starting fresh", {{"state_path", state_path_}});
  }

  for (;;) {
    if (st.Phase == kPhaseDone) {
      st.CompletedAt = now_();
      if (Error err = persist(st)) return {std::move(st), err};
      log_->Info(ctx, "bootstrap: complete", {{"state_path", state_path_}, {"completed_at", *st.CompletedAt}});
      return {std::move(st), Error()};
    }
    if (Error err = runPhase(ctx, st)) return {std::move(st), err};
  }
}

Error Engine::runPhase(const Context& ctx, State& st) {
  const bool known = st.Phase == kPhaseDetect || st.Phase == kPhaseConfigure || st.Phase == kPhaseValidate ||
                     st.Phase == kPhaseInstall || st.Phase == kPhaseVerify;
  if (!known) return Error::New("bootstrap: unknown phase " + Quote(st.Phase));
  // An interrupted bootstrap stops at the next phase instead of carrying on.
  if (Error err = ctx.Err()) return failPhase(st, Wrap(st.Phase, err));
  if (st.Phase == kPhaseDetect) return runDetect(ctx, st);
  if (st.Phase == kPhaseConfigure) return runConfigure(ctx, st);
  if (st.Phase == kPhaseValidate) return runValidate(ctx, st);
  if (st.Phase == kPhaseInstall) return runInstall(ctx, st);
  return runVerify(ctx, st);
}

Error Engine::runDetect(const Context& ctx, State& st) {
  auto res = detector_->Detect(ctx);
  if (!res) return failPhase(st, Wrap("detect", res.error()));
  st.Detection = std::move(*res);
  return advance(st);
}

Error Engine::runConfigure(const Context& ctx, State& st) {
  auto res = configurer_->Configure(ctx, st.Detection);
  if (!res) return failPhase(st, Wrap("configure", res.error()));
  if (!*res) return failPhase(st, Error::New("configure: returned nil Configuration"));
  if (Error err = (*res)->Validate()) return failPhase(st, Wrap("configure", err));
  st.Config = std::move(*res);
  if (st.Config->DryRun) {
    log_->Info(ctx, "bootstrap: dry run; the state file is not updated", {{"state_path", state_path_}});
  }
  return advance(st);
}

Error Engine::runValidate(const Context& ctx, State& st) {
  if (!st.Config) return failPhase(st, Error::New("validate: state has no Configuration"));
  auto res = validator_->Validate(ctx, *st.Config);
  if (!res) return failPhase(st, Wrap("validate", res.error()));
  st.Validation = std::move(*res);
  if (st.Validation && !st.Validation->AllOK()) {
    return failPhase(st, Error::New("validate: one or more checks failed"));
  }
  return advance(st);
}

Error Engine::runInstall(const Context& ctx, State& st) {
  if (!st.Config) return failPhase(st, Error::New("install: state has no Configuration"));
  auto res = installer_->Install(ctx, *st.Config);
  if (!res) return failPhase(st, Wrap("install", res.error()));
  st.Install = std::move(*res);
  return advance(st);
}

Error Engine::runVerify(const Context& ctx, State& st) {
  if (!st.Config) return failPhase(st, Error::New("verify: state has no Configuration"));
  auto res = verifier_->Verify(ctx, *st.Config);
  if (!res) return failPhase(st, Wrap("verify", res.error()));
  st.Verify = std::move(*res);
  if (st.Verify && !st.Verify->AllOK()) return failPhase(st, Error::New("verify: one or more checks failed"));
  return advance(st);
}

Error Engine::advance(State& st) {
  const Phase completed = st.Phase;
  st.Phase = NextPhase(completed);
  st.UpdatedAt = now_();
  st.LastError.clear();
  if (Error err = persist(st)) return err;
  log_->Info("bootstrap: phase complete", {{"completed_phase", completed}, {"next_phase", st.Phase}});
  return Error();
}

Error Engine::failPhase(State& st, const Error& err) {
  st.LastError = err.message();
  st.UpdatedAt = now_();
  if (Error save = persist(st)) {
    return Error::Wrapped(err.message() + " (also: persist after failure: " + save.message() + ")", err);
  }
  return err;
}

Error Engine::persist(const State& st) {
  // A dry run leaves the file as it was, so the real run after it starts
  // from where the last real one stopped.
  if (st.Config && st.Config->DryRun) return Error();
  if (Error err = st.Save(state_path_)) return Wrap("bootstrap: persist state", err);
  return Error();
}

}  // namespace ombrix::bootstrap
