// Ways to open the client connection, chosen by the first endpoint's scheme.
//
// A ClientOption is one named setting applied to nats.c's options; the name
// lets tests see which options were built and in which order. A
// ConnectionStrategy connects to an Endpoint whose URL may be a
// comma-separated list of servers. DirectStrategy connects as configured;
// TLSStrategy additionally requires TLS (nats.c does not enable TLS from a
// tls:// URL by itself) with its TLS settings, when it has any. StrategySelector picks the TLS strategy for the
// scheme "tls" in any letter case and the direct one otherwise. Strategies
// hold no mutable state: safe on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "nats/client.h"
#include "nats/credentials.h"
#include "nats/endpoints.h"

namespace ombrix::nats {

struct ClientOption {
  std::string name;  // "name=ombrix", "maxreconnects=60", "token", ...
  std::function<natsStatus(natsOptions*)> apply;
};
using ClientOptions = std::vector<ClientOption>;

class ConnectionStrategy {
 public:
  virtual ~ConnectionStrategy() = default;
  // A connected client, or an error naming the (redacted) URL.
  virtual Result<std::shared_ptr<Connection>> Connect(const Endpoint& ep, const ClientOptions& opts) const = 0;
  virtual std::string_view Scheme() const = 0;
};

class DirectStrategy final : public ConnectionStrategy {
 public:
  // Errors: "direct connect %q: %w".
  Result<std::shared_ptr<Connection>> Connect(const Endpoint& ep, const ClientOptions& opts) const override;
  std::string_view Scheme() const override { return "nats"; }
};

class TLSStrategy final : public ConnectionStrategy {
 public:
  explicit TLSStrategy(std::optional<TLSConfig> tls = std::nullopt) : tls_(std::move(tls)) {}
  // Errors: "tls connect %q: %w".
  Result<std::shared_ptr<Connection>> Connect(const Endpoint& ep, const ClientOptions& opts) const override;
  std::string_view Scheme() const override { return "tls"; }

 private:
  std::optional<TLSConfig> tls_;
};

class StrategySelector {
 public:
  StrategySelector(std::shared_ptr<const ConnectionStrategy> direct, std::shared_ptr<const ConnectionStrategy> tls)
      : direct_(std::move(direct)), tls_(std::move(tls)) {}
  const ConnectionStrategy& Select(std::string_view scheme) const;

 private:
  std::shared_ptr<const ConnectionStrategy> direct_;
  std::shared_ptr<const ConnectionStrategy> tls_;
};

// Connects to every server of the comma-separated ep.URL with opts applied in
// order; the error is nats.c's, unwrapped.
Result<std::shared_ptr<Connection>> connectWithOptions(const Endpoint& ep, const ClientOptions& opts);

// The common client options, in this order: extra; the client name "ombrix";
// the maximum reconnect attempts (-1: no limit); the reconnect wait; token
// authentication when a token is set; user credentials from the credentials
// file when one is set; the NKey identity of creds when it has one.
ClientOptions buildClientOptions(ClientOptions extra, const config::NATSConfig& cfg,
                                 const ClientCredentials& creds = {});

}  // namespace ombrix::nats
