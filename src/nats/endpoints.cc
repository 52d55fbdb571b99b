#include "nats/endpoints.h"

#include <algorithm>

#include "config/url.h"

namespace ombrix::nats {

std::string schemeFromURL(std::string_view url) {
  Result<config::ParsedURL> parsed = config::ParseURL(url);
  if (!parsed) return "";
  return parsed->Scheme;  // the parser lower-cases it
}

Result<std::vector<Endpoint>> endpointsFromConfig(const config::NATSConfig& cfg) {
  std::vector<Endpoint> out;
  if (!cfg.Endpoints.empty()) {
    for (const config::EndpointConfig& e : cfg.Endpoints) {
      out.push_back(Endpoint{e.URL, schemeFromURL(e.URL), "", e.Priority, e.Weight, e.Tags});
    }
    return out;
  }
  if (!cfg.URLs.empty()) {
    for (const std::string& u : cfg.URLs) out.push_back(Endpoint{u, schemeFromURL(u), "", 0, 1, {}});
    return out;
  }
  return Fail("nats: no endpoints configured");
}

std::vector<Endpoint> sortEndpointsByPriority(std::vector<Endpoint> endpoints) {
  std::stable_sort(endpoints.begin(), endpoints.end(), [](const Endpoint& a, const Endpoint& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.URL < b.URL;  // std::string compares bytes as unsigned
  });
  return endpoints;
}

}  // namespace ombrix::nats
