// The default Validator and Verifier: named checks of a bootstrap
// configuration before anything is written, and of the host after install.
//
// Validate: "configuration" (Configuration::Validate), then, when that
// passes, "agent_config" (the file the installer would write loads and passes
// the daemon's start checks, so a bootstrap that ends "done" leaves a
// configuration the daemon starts with), "join_url" when a join URL is given
// (it parses, names a host, and a TCP connection to it opens), "config_path"
// (the parent directory is a directory or is absent, and anything already at
// the path is a regular file), "identity" when an NKey identity is wanted
// (nothing is at the seed file yet, or a seed file the agent can use).
// Verify: "config_file_parses" (the written file loads as a valid agent
// configuration with the loader, environment overlay included),
// "join_url_reachable" when a join URL is given.
//
// Neither step returns an error: every problem is a failed check with a
// detail text (logged as a warning), and a failed check does not stop the
// later ones. A URL in a detail has the secret of its user information
// replaced by "***". TCP probes
// take at most kProbeTimeout and end early when the context ends. The steps
// keep no state; they run on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap.h"
#include "common/context.h"
#include "common/time.h"
#include "config/config.h"
#include "logging/logger.h"

namespace ombrix::bootstrap {

inline constexpr Duration kProbeTimeout = std::chrono::seconds(1);

// The daemon's start checks of a loaded configuration that read no file it
// names (install makes the NKey seed later): its error, or success. The
// daemon's own, with the security policy it builds, come from the command
// that runs bootstrap; by default only config::CheckStart.
using StartCheck = std::function<Error(const config::Config&)>;

// A null start_check selects config::CheckStart.
std::shared_ptr<Validator> NewDefaultValidator(logging::LoggerPtr log, StartCheck start_check = nullptr);
std::shared_ptr<Verifier> NewDefaultVerifier(logging::LoggerPtr log);

// The individual checks, each returning one Check.
Check checkAgentConfig(const Configuration& cfg, const StartCheck& start_check = nullptr);
Check checkIdentity(const Configuration& cfg);
Check checkJoinURL(const Context& ctx, const std::string& url);
Check checkConfigPath(const std::string& path);
Check checkConfigFile(const Configuration& cfg);
Check checkJoinURLReachable(const Context& ctx, const std::string& url);

}  // namespace ombrix::bootstrap
