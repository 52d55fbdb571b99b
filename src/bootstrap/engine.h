// The bootstrap engine: walks detect, configure, validate, install, verify
// through five pluggable steps and checkpoints after every phase in the state
// file (state.h), so an interrupted or failed run continues where it stopped
// and a finished one is not repeated.
//
// Run works on the caller's thread, one phase after another; it starts no
// threads and takes no locks. The state file is not locked: two engines on
// one path each replace it whole, and the last writer wins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap.h"
#include "bootstrap/state.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "logging/logger.h"

namespace ombrix::bootstrap {

struct EngineConfig {
  std::string StatePath;                              // empty: kDefaultStatePath
  logging::LoggerPtr Logger;                          // null: the process-wide default logger
  Clock Now;                                          // null: the system wall clock
  std::shared_ptr<bootstrap::Detector> Detector;      // required
  std::shared_ptr<bootstrap::Configurer> Configurer;  // required
  std::shared_ptr<bootstrap::Validator> Validator;    // required
  std::shared_ptr<bootstrap::Installer> Installer;    // required
  std::shared_ptr<bootstrap::Verifier> Verifier;      // required
  // The configuration this run was given up front (a non-interactive run),
  // or none when the Configurer asks for it. A stored configuration that
  // differs from it is not carried on with.
  std::optional<Configuration> Given;
};

// What a run reached: the state (absent only when the state file could not
// be loaded) and the error, success when the host is bootstrapped.
struct RunResult {
  std::optional<State> state;
  Error err;
};

class Engine {
 public:
  // Runs the phases from the stored one. A phase that fails is recorded in
  // the file (phase unchanged, last_error set) before its error is returned:
  // "<phase>: <cause>", or with " (also: persist after failure: <save error>)"
  // appended when that record could not be saved. A finished state returns at
  // once without touching the file; an unknown stored phase fails with
  // "bootstrap: unknown phase %q", file untouched. A context that has ended
  // fails the next phase with "<phase>: context canceled".
  //
  // Three stored configurations are not carried on with: a dry run (at any
  // phase past configure, done included) and, before done, one that differs
  // from the given configuration or whose join URL was stored without the
  // secret of its user information. The run logs "bootstrap: configuring
  // again" with the reason and starts at configure. A finished state with
  // other given inputs is left as it is, with a warning naming the members
  // that differ. Once the run
  // holds a dry-run configuration it saves nothing more, so the file keeps
  // the phase of the last real run.
  RunResult Run(const Context& ctx);

  const std::string& state_path() const { return state_path_; }

 private:
  friend Result<std::unique_ptr<Engine>> NewEngine(EngineConfig cfg);
  explicit Engine(EngineConfig cfg);

  Error runPhase(const Context& ctx, State& st);
  Error runDetect(const Context& ctx, State& st);
  Error runConfigure(const Context& ctx, State& st);
  Error runValidate(const Context& ctx, State& st);
  Error runInstall(const Context& ctx, State& st);
  Error runVerify(const Context& ctx, State& st);
  Error advance(State& st);
  Error failPhase(State& st, const Error& err);
  Error persist(const State& st);

  std::string state_path_;
  logging::LoggerPtr log_;
  Clock now_;
  std::shared_ptr<Detector> detector_;
  std::shared_ptr<Configurer> configurer_;
  std::shared_ptr<Validator> validator_;
  std::shared_ptr<Installer> installer_;
  std::shared_ptr<Verifier> verifier_;
  std::optional<Configuration> given_;
};

// Checks the steps in the order Detector, Configurer, Validator, Installer,
// Verifier ("bootstrap: EngineConfig.Detector is required", ...), then
// applies the defaults.
Result<std::unique_ptr<Engine>> NewEngine(EngineConfig cfg);

// The phase after phase: detect, configure, validate, install, verify, done;
// anything else is followed by done.
Phase NextPhase(std::string_view phase);

}  // namespace ombrix::bootstrap
