#include "nats/credentials.h"

#include "common/gotext.h"
#include "identity/seed_file.h"
#include "identity/tls_files.h"

namespace ombrix::nats {
namespace {

Error FileError(std::string_view key, const std::string& path, const Error& err) {
  return Error::Wrapped("nats: " + std::string(key) + " " + Quote(path) + ": " + err.message(), err);
}

}  // namespace

Result<ClientCredentials> LoadClientCredentials(const config::NATSConfig& cfg, Time now) {
  ClientCredentials out;
  const config::NATSTLSConfig& t = cfg.TLS;
  if (!t.CAFile.empty() || !t.CertFile.empty() || !t.KeyFile.empty() || !t.ServerName.empty()) {
    if (!t.CAFile.empty()) {
      if (Error err = identity::CheckCAFile(t.CAFile)) return Fail(FileError("tls.cafile", t.CAFile, err));
    }
    if (!t.CertFile.empty()) {
      if (Error err = identity::CheckClientCertificate(t.CertFile, now)) {
        return Fail(FileError("tls.certfile", t.CertFile, err));
      }
      if (Error err = identity::CheckClientKey(t.KeyFile, t.CertFile)) {
        return Fail(FileError("tls.keyfile", t.KeyFile, err));
      }
    }
    out.TLS = TLSConfig{t.CAFile, t.CertFile, t.KeyFile, t.ServerName};
  }
  if (!cfg.NKeySeedFile.empty()) {
    Result<std::string> pub = identity::SeedFilePublicKey(cfg.NKeySeedFile);
    if (!pub) return Fail(FileError("nkeyseedfile", cfg.NKeySeedFile, pub.error()));
    out.NKeyPublicKey = std::move(*pub);
    out.NKeySeedFile = cfg.NKeySeedFile;
  }
  return out;
}

}  // namespace ombrix::nats
