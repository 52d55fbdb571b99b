#include "nats/strategy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/gotext.h"
#include "common/url_redact.h"

namespace ombrix::nats {
namespace {

std::vector<std::string> SplitServers(std::string_view list) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    const size_t comma = list.find(',', pos);
    out.emplace_back(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<Connection>> connectWithOptions(const Endpoint& ep, const ClientOptions& opts) {
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return Fail(StatusError(s));
  OptionsPtr options(raw);
  const std::vector<std::string> servers = SplitServers(ep.URL);
  std::vector<const char*> ptrs;
  for (const std::string& s : servers) ptrs.push_back(s.c_str());
  if (natsStatus s = natsOptions_SetServers(options.get(), ptrs.data(), static_cast<int>(ptrs.size()));
      s != NATS_OK) {
    return Fail(StatusError(s));
  }
  for (const ClientOption& o : opts) {
    if (natsStatus s = o.apply(options.get()); s != NATS_OK) {
      return Fail(Wrap("option " + o.name, StatusError(s)));
    }
  }
  natsConnection* nc = nullptr;
  if (natsStatus s = natsConnection_Connect(&nc, options.get()); s != NATS_OK) return Fail(StatusError(s));
  return std::make_shared<Connection>(nc);
}

Result<std::shared_ptr<Connection>> DirectStrategy::Connect(const Endpoint& ep, const ClientOptions& opts) const {
  auto conn = connectWithOptions(ep, opts);
  if (!conn) return Fail(Error::Wrapped(fmt::format("direct connect {}: {}", Quote(RedactURL(ep.URL)),
                                                    conn.error().message()),
                                        conn.error()));
  return conn;
}

Result<std::shared_ptr<Connection>> TLSStrategy::Connect(const Endpoint& ep, const ClientOptions& opts) const {
  ClientOptions all = opts;
  all.push_back({"secure", [](natsOptions* o) { return natsOptions_SetSecure(o, true); }});
  if (tls_ && !tls_->CAFile.empty()) {
    all.push_back({"tls.cafile=" + tls_->CAFile, [path = tls_->CAFile](natsOptions* o) {
                     return natsOptions_LoadCATrustedCertificates(o, path.c_str());
                   }});
  }
  if (tls_ && !tls_->CertFile.empty()) {
    all.push_back({"tls.certfile=" + tls_->CertFile, [cert = tls_->CertFile, key = tls_->KeyFile](natsOptions* o) {
                     return natsOptions_LoadCertificatesChain(o, cert.c_str(), key.c_str());
                   }});
  }
  if (tls_ && !tls_->ServerName.empty()) {
    all.push_back({"tls.servername=" + tls_->ServerName, [name = tls_->ServerName](natsOptions* o) {
                     return natsOptions_SetExpectedHostname(o, name.c_str());
                   }});
  }
  auto conn = connectWithOptions(ep, all);
  if (!conn) return Fail(Error::Wrapped(fmt::format("tls connect {}: {}", Quote(RedactURL(ep.URL)),
                                                    conn.error().message()),
                                        conn.error()));
  return conn;
}

const ConnectionStrategy& StrategySelector::Select(std::string_view scheme) const {
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "tls" ? *tls_ : *direct_;
}

}  // namespace ombrix::nats

namespace ombrix::nats {

ClientOptions buildClientOptions(ClientOptions extra, const config::NATSConfig& cfg, const ClientCredentials& creds) {
  ClientOptions out = std::move(extra);
  out.push_back({"name=ombrix", [](natsOptions* o) { return natsOptions_SetName(o, "ombrix"); }});
  const int64_t max = cfg.MaxReconnects;
  const int maxReconnects = max < 0 ? -1 : static_cast<int>(std::min<int64_t>(max, INT32_MAX));
  out.push_back({fmt::format("maxreconnects={}", maxReconnects),
                 [maxReconnects](natsOptions* o) { return natsOptions_SetMaxReconnect(o, maxReconnects); }});
  const int64_t waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ReconnectWait).count();
  out.push_back({"reconnectwait=" + FormatDuration(cfg.ReconnectWait),
                 [waitMs](natsOptions* o) { return natsOptions_SetReconnectWait(o, waitMs); }});
  if (!cfg.Token.empty()) {
    out.push_back({"token", [token = cfg.Token](natsOptions* o) { return natsOptions_SetToken(o, token.c_str()); }});
  }
  if (!cfg.Credential.empty()) {
    out.push_back({"credentials=" + cfg.Credential, [path = cfg.Credential](natsOptions* o) {
                     return natsOptions_SetUserCredentialsFromFiles(o, path.c_str(), nullptr);
                   }});
  }
  if (!creds.NKeyPublicKey.empty()) {
    // nats.c reads the seed from the file whenever it signs a nonce and
    // wipes it afterwards; the process keeps no copy.
    out.push_back({"nkey=" + creds.NKeyPublicKey,
                   [pub = creds.NKeyPublicKey, path = creds.NKeySeedFile](natsOptions* o) {
                     return natsOptions_SetNKeyFromSeed(o, pub.c_str(), path.c_str());
                   }});
  }
  return out;
}

}  // namespace ombrix::nats
