// The bootstrap checkpoint and its JSON state file.
//
// The file is the JSON encoding of one State: keys in field order, two spaces
// of indentation, empty optional members left out, times as RFC 3339 UTC text
// with the fraction trimmed, no line feed after the closing brace. It is
// replaced atomically on every save. The configuration's join token is a
// secret that nothing after the configure phase needs: it is never written
// (a token found in an older file is read and dropped on the next save). The
// join URL is written with the secret of its user information replaced by
// "***" (RedactURL), so a stored URL with user information cannot be used
// as it is. A trusted operator key is stored as its public key, and an
// NKey identity as a flag: the file holds nothing that can sign a request
// or log in. The keys of the configuration added after the first format
// (the trusted key's, create_identity) are left out when unset.
//
// The file is outside input when read back: its size and nesting are bounded
// and it is parsed without recursion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bootstrap/bootstrap.h"
#include "common/error.h"
#include "common/time.h"

namespace ombrix::bootstrap {

// The format version this binary writes and the newest it reads.
inline constexpr int64_t kStateVersion = 1;
inline constexpr std::string_view kDefaultStatePath = "/var/lib/ombrix-agent/bootstrap.json";
// The largest state file read, and its deepest nesting; a real one is a few
// KiB deep four levels.
inline constexpr size_t kMaxStateFileBytes = 1 << 20;
inline constexpr int kMaxStateNesting = 32;

struct State {
  int64_t Version = 0;
  bootstrap::Phase Phase;  // the next phase to run; after a failure, the phase that failed
  Time StartedAt;
  Time UpdatedAt;  // last phase completion or failure
  std::optional<Time> CompletedAt;
  std::optional<DetectionResult> Detection;
  std::optional<Configuration> Config;
  std::optional<ValidationResult> Validation;
  std::optional<InstallResult> Install;
  std::optional<VerifyResult> Verify;
  std::string LastError;  // cleared when a phase completes

  // Writes the state file atomically: creates the parent directory (0750),
  // writes "<path>.tmp.<pid>.<unix-ns>" with mode 0600 (both less the umask)
  // and renames it over path. Errors: "bootstrap: state path is empty",
  // "bootstrap: state dir: %w", "bootstrap: marshal state: %w",
  // "bootstrap: write temp %q: %w", "bootstrap: rename temp into place: %w".
  Error Save(const std::string& path) const;
};

// Version 1, phase detect, both times set to now.
State NewState(Time now);

// The stored state, or nullopt (and no error) when the file does not exist.
// Errors: "bootstrap: read state %q: %w", "bootstrap: parse state %q: %w",
// and for a file of a newer format "bootstrap: state %q has version %d (this
// binary supports up to 1) — upgrade ombrix-agent or remove the state file".
// Versions 1 and below (a missing version reads as 0) are accepted.
Result<std::optional<State>> LoadState(const std::string& path);

// The file's bytes. Fails only for a time outside the years 0 to 9999, which
// RFC 3339 cannot write.
Result<std::string> MarshalState(const State& state);

// Decodes the file's bytes: unknown keys are ignored, missing keys and nulls
// leave zero values, of duplicate keys the last wins, and a key matches its
// field exactly or else ignoring ASCII case. Does not check the version.
Result<State> UnmarshalState(std::string_view data);

}  // namespace ombrix::bootstrap
