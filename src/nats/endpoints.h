// The configured broker endpoints and their order (URLs in logs go through
// common/url_redact.h).
//
// endpointsFromConfig turns the nats section's endpoint list (or, when that
// is empty, its plain URL list) into Endpoints; sortEndpointsByPriority
// orders them for connecting. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace ombrix::nats {

struct Endpoint {
  std::string URL;     // as configured
  std::string Scheme;  // lower case; empty when the URL does not parse
  std::string Auth;    // unused, always empty
  int64_t Priority = 0;
  int64_t Weight = 0;
  std::vector<std::string> Tags;
  bool operator==(const Endpoint&) const = default;
};

// TLS client settings of the TLS strategy; without them nats.c's defaults
// apply (the system's trust store, no client certificate, no name check).
struct TLSConfig {
  std::string CAFile;      // PEM bundle of the trusted authorities; empty: the system store
  std::string CertFile;    // PEM client certificate chain; empty: none
  std::string KeyFile;     // its PEM private key
  std::string ServerName;  // name the server's certificate must carry; empty: not checked
  bool operator==(const TLSConfig&) const = default;
};

// The scheme of a URL in lower case, or "" when it does not parse.
std::string schemeFromURL(std::string_view url);

// The endpoints entries when present (in configuration order), else one per
// URL with priority 0 and weight 1; "nats: no endpoints configured" when
// both lists are empty.
Result<std::vector<Endpoint>> endpointsFromConfig(const config::NATSConfig& cfg);

// A stably sorted copy: higher Priority first, then the byte-wise smaller URL.
std::vector<Endpoint> sortEndpointsByPriority(std::vector<Endpoint> endpoints);

}  // namespace ombrix::nats
