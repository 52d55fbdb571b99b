// How the operator's client signs each request: the first form with the
// shared HMAC key (or not at all), or the second form, bound to the one
// agent the request goes to and to a short validity, with the shared key or
// the operator's own Ed25519 key.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "messages/ed25519.h"
#include "messages/messages.h"

namespace ombrix::cmd {

// Signs req (its message id already the envelope's) for the agent agent_id of
// cluster: sets the second form's fields when it uses them, then the
// signature.
using Signer = std::function<Error(messages::CommandRequest& req, std::string_view cluster, std::string_view agent_id)>;

// Signs a cancel (its message id already the envelope's) for the agent
// agent_id of cluster. A cancel has one signed form, bound like a
// second-form request.
using CancelSigner =
    std::function<Error(messages::CancelRequest& req, std::string_view cluster, std::string_view agent_id)>;

struct SignerOptions {
  bool v2 = false;                                   // the second form
  std::string hmac_key;                              // the shared key's bytes; empty: none
  std::optional<messages::Ed25519PrivateKey> ed25519;  // the operator's key; signs the second form
  std::string key_id;                                // the Ed25519 key's id on the agents; empty: its fingerprint
  std::chrono::seconds ttl{60};                      // expires_at - issued_at
  Clock now;                                         // empty: SystemNow
};

// A signer for opts, or none (an empty function: requests go unsigned) for
// the first form without a key. Errors: "an Ed25519 key signs the second
// form only", "the second form needs a key", "give one key, not both",
// "key id %q: must be 1 to 128 printable ASCII characters without spaces",
// "ttl must be from one second to 24 hours".
Result<Signer> NewSigner(SignerOptions opts);

// The cancel signer for the same options: the key given (whatever the
// form), bound to the agent and valid for ttl; none (an empty function)
// without a key. Errors as NewSigner's.
Result<CancelSigner> NewCancelSigner(SignerOptions opts);

// The Ed25519 private key of a PEM file that only its owner may read.
// Errors: "read %s: ...", "%s: readable or writable by other users (mode
// %04o); chmod 600 it", "%s: not an Ed25519 private key".
Result<messages::Ed25519PrivateKey> ReadPrivateKeyFile(const std::string& path);

}  // namespace ombrix::cmd
