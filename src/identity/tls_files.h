// Checks of the TLS files the agent trusts or presents to the broker.
//
// Made before connecting, so that a wrong file is a start error that names
// it instead of a failed handshake. The client library loads the same files
// when it connects. Errors never contain key material. Safe on any thread.
#pragma once

#include <string>

#include "common/error.h"
#include "common/time.h"

namespace ombrix::identity {

// PEM files this large are not certificates or keys of a client.
inline constexpr size_t kMaxPEMFileBytes = 1 << 20;

// The CA file holds at least one PEM certificate. Errors: ReadSmallFile's,
// "no PEM certificate in it".
Error CheckCAFile(const std::string& path);

// The first PEM certificate of path is valid at now. Errors: ReadSmallFile's,
// "no PEM certificate in it", "certificate expired at %s", "certificate not
// valid before %s" (RFC 3339, UTC).
Error CheckClientCertificate(const std::string& path, Time now);

// The PEM private key in key_path (not encrypted, not open to other users)
// belongs to the first certificate of cert_path. Errors: ReadSmallFile's,
// "no unencrypted PEM private key in it", "does not match the certificate
// in %q".
Error CheckClientKey(const std::string& key_path, const std::string& cert_path);

}  // namespace ombrix::identity
