// The file that keeps an agent's NKey seed on its host.
//
// The file holds one line: the user seed text ("SU...", nats.c reads the
// same file to sign the broker's nonce). It is created 0600 and never
// printed; only the public key derived from it leaves the host. Reading is
// bounded and a file that other users may access is refused. Errors never
// contain the file's bytes. Safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "identity/nkey.h"

namespace ombrix::identity {

// Where "identity create" writes the seed unless told otherwise.
inline constexpr std::string_view kDefaultSeedFile = "/etc/ombrix/agent.nk";
// A seed file is one short line; anything longer is not one.
inline constexpr size_t kMaxSeedFileBytes = 4096;

// The seed in a seed file's content: the seed text, optionally surrounded
// by white space. Errors: "more than %d bytes", "empty", and
// DecodeUserSeed's.
Result<Seed> ParseSeedFile(std::string_view content);

// Reads the seed file at path and returns its seed. Errors: "open: %s",
// "not a regular file", "mode %04o lets other users at it; chmod 600 it",
// "read: %s", and ParseSeedFile's.
Result<Seed> ReadSeedFile(const std::string& path);

// The public key text ("U...") of the seed file at path; ReadSeedFile's
// errors.
Result<std::string> SeedFilePublicKey(const std::string& path);

// Creates a new identity: a fresh seed written to path (mode 0600,
// atomically, missing parent directories created 0755); returns its public
// key text. Never replaces a file: an existing path fails with
// "%s already exists; remove it to make a new identity". Other errors name
// the failing step.
Result<std::string> CreateSeedFile(const std::string& path);

}  // namespace ombrix::identity
