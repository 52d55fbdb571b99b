// `ombrix-cmd keygen`: a new Ed25519 key pair for an operator. The private
// key goes to a file only its owner can read; the public key and the
// configuration lines that make agents trust it are printed.
#pragma once

#include <string>

#include "common/error.h"

namespace ombrix::cmd {

struct KeygenOptions {
  std::string out;        // the private key file to create; an existing file is left alone
  std::string key_id;     // the id agents trust the key under; empty: its fingerprint
  std::string principal;  // the principal the printed lines trust it for
};

// Creates opts.out (mode 0600, PKCS #8 PEM) and returns what to print: the
// fingerprint, the public key as PEM, the lines of a security section that
// trust it for opts.principal, and how to sign with it. Errors: "key id %q:
// must be ...", "create %s: ..." (File exists, among others), "write %s: ...".
Result<std::string> Keygen(const KeygenOptions& opts);

}  // namespace ombrix::cmd
