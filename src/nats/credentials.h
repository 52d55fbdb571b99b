// What the client presents to the broker besides a token or a credentials
// file: TLS settings and an NKey identity, taken from the nats section and
// checked against the files it names.
//
// LoadClientCredentials is the one check of those files: the daemon's start
// checks (and "config check") and every connection manager start call it,
// so a file that is missing, unreadable, expired, mismatched or open to
// other users is a start error that names it. It reads files only; safe on
// any thread.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "config/config.h"
#include "nats/endpoints.h"

namespace ombrix::nats {

struct ClientCredentials {
  // Set when any nats.tls key is: the connection then requires TLS, whatever
  // the URLs' scheme.
  std::optional<TLSConfig> TLS;
  // Set when nats.nkeyseedfile is: the identity's public key ("U...") and
  // the seed file the client signs the broker's nonce with.
  std::string NKeyPublicKey;
  std::string NKeySeedFile;
  bool operator==(const ClientCredentials&) const = default;
};

// Checks, in this order: the CA file holds a certificate; the client
// certificate is valid at now; its key matches it (and other users cannot
// read the key); the seed file holds a user seed (and other users cannot
// read it). Errors: "nats: tls.cafile %q: %w", "nats: tls.certfile %q: %w",
// "nats: tls.keyfile %q: %w", "nats: nkeyseedfile %q: %w", each naming the
// configured path.
Result<ClientCredentials> LoadClientCredentials(const config::NATSConfig& cfg, Time now);

}  // namespace ombrix::nats
