// The default Installer: renders the agent's configuration file from a
// bootstrap Configuration and puts it in place.
//
// The file holds a small fixed subset of the keys (everything else keeps the
// loader's defaults): mode development, agent.id, nats.mode external, the
// join URL as the one broker URL, nats.clustername, and
// security.defaultpolicy allow. With an NKey identity it also names the seed
// file (nats.nkeyseedfile) and turns stream provisioning off
// (nats.jetstream.provision: false); with a trusted operator key it sets
// security.signedform v2 and trusts that key, under its fingerprint, for its
// one principal. When the file already holds exactly those bytes nothing is
// touched; otherwise it is replaced atomically with mode 0640 (a missing
// parent directory is created 0750; both less the umask). A dry run only
// reports.
//
// The identity's seed is made first (identity::CreateSeedFile, mode 0600) at
// IdentitySeedFile, or the one already there is kept, so a resumed run makes
// no second identity; only its public key is logged.
//
// Without a trusted key a written file accepts any command from anyone who
// can publish on the agent's subject (no HMAC key, default policy allow);
// every successful install that leaves such a file in place logs a warning
// saying so.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap.h"
#include "common/error.h"
#include "logging/logger.h"

namespace ombrix::bootstrap {

// Install errors: "bootstrap: Install: ConfigPath is empty",
// "bootstrap: render config: %w", "bootstrap: identity %q: %w" (with the
// seed file), "bootstrap: read existing config %q: %w",
// "bootstrap: write config %q: %w". The context is not consulted.
std::shared_ptr<Installer> NewDefaultInstaller(logging::LoggerPtr log);

// The file's bytes: block style, four spaces of indentation per level, list
// items as "- " one level under their key, one line feed at the end. A value
// that would not read back as the same string when plain (a number, a
// boolean, a null, text with YAML indicators or line breaks, ...) is written
// double-quoted with escapes. Fails for text that is not valid UTF-8.
Result<std::string> renderAgentConfig(const Configuration& cfg);

// Creates the parent directory (0750) and replaces path with data through a
// temporary file of the given mode. Errors: "mkdir %q: %w",
// "write temp %q: %w", "rename temp into place: %w".
Error atomicWriteFile(const std::string& path, std::string_view data, mode_t perm);

// The YAML text of one scalar value, plain when that reads back as the same
// string, else double-quoted.
std::string yamlScalar(std::string_view value);

}  // namespace ombrix::bootstrap
