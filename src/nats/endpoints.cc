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

namespace {

std::string RedactOne(std::string_view url) {
  const size_t sep = url.find("://");
  const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "redacted";
  out += url.substr(start + at);
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out;
  for (size_t pos = 0;;) {
    const size_t comma = url.find(',', pos);
    out += RedactOne(url.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    out += ',';
    pos = comma + 1;
  }
  return out;
}

std::vector<std::string> RedactURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (const std::string& u : urls) out.push_back(RedactURL(u));
  return out;
}

}  // namespace ombrix::nats
