#include "nats/endpoints.h"

#include <gtest/gtest.h>

#include "nats/strategy.h"

namespace ombrix::nats {
namespace {

std::vector<std::string> URLs(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (const Endpoint& e : eps) out.push_back(e.URL);
  return out;
}

TEST(EndpointsTest, FromURLsAndOrdering) {
  config::NATSConfig cfg;
  cfg.URLs = {"nats://b:4222", "nats://a:4222", "TLS://c:4222", "::bad"};
  auto eps = endpointsFromConfig(cfg);
  ASSERT_TRUE(eps.has_value());
  EXPECT_EQ((*eps)[0], (Endpoint{"nats://b:4222", "nats", "", 0, 1, {}}));
  EXPECT_EQ((*eps)[2].Scheme, "tls");
  EXPECT_EQ((*eps)[3].Scheme, "");
  EXPECT_EQ(URLs(sortEndpointsByPriority(*eps)),
            (std::vector<std::string>{"::bad", "TLS://c:4222", "nats://a:4222", "nats://b:4222"}));
}

TEST(EndpointsTest, EndpointsListWinsAndSortsByPriority) {
  config::NATSConfig cfg;
  cfg.Endpoints = {{"nats://a:1", 1, 3, {"x"}},
                   {"nats://z:1", 5, 1, {}},
                   {"nats://m:1", -2, 1, {}},
                   {"nats://b:1", 1, 7, {}},
                   {"nats://a:1", 1, 9, {}}};
  auto eps = endpointsFromConfig(cfg);
  ASSERT_TRUE(eps.has_value());
  EXPECT_EQ((*eps)[0].Tags, std::vector<std::string>{"x"});
  const std::vector<Endpoint> sorted = sortEndpointsByPriority(*eps);
  EXPECT_EQ(URLs(sorted),
            (std::vector<std::string>{"nats://z:1", "nats://a:1", "nats://a:1", "nats://b:1", "nats://m:1"}));
  EXPECT_EQ(sorted[1].Weight, 3) << "equal keys keep configuration order";
  EXPECT_EQ(sorted[2].Weight, 9);

  EXPECT_EQ(endpointsFromConfig(config::NATSConfig{}).error().message(), "nats: no endpoints configured");
}

TEST(StrategySelectorTest, TLSForTheSchemeTLSInAnyCase) {
  StrategySelector sel(std::make_shared<DirectStrategy>(), std::make_shared<TLSStrategy>());
  EXPECT_EQ(sel.Select("TLS").Scheme(), "tls");
  EXPECT_EQ(sel.Select("tls").Scheme(), "tls");
  EXPECT_EQ(sel.Select("nats").Scheme(), "nats");
  EXPECT_EQ(sel.Select("").Scheme(), "nats");
  EXPECT_EQ(sel.Select("tlsx").Scheme(), "nats");
}

TEST(ClientOptionsTest, CommonOptionsInOrder) {
  config::NATSConfig cfg;
  cfg.MaxReconnects = -1;
  cfg.ReconnectWait = 2s;
  auto names = [](const ClientOptions& opts) {
    std::vector<std::string> out;
    for (const ClientOption& o : opts) out.push_back(o.name);
    return out;
  };
  EXPECT_EQ(names(buildClientOptions({}, cfg)),
            (std::vector<std::string>{"name=ombrix", "maxreconnects=-1", "reconnectwait=2s"}));
  cfg.MaxReconnects = 60;
  cfg.Token = "t";
  cfg.Credential = "/x/user.creds";
  EXPECT_EQ(names(buildClientOptions({{"extra", nullptr}}, cfg)),
            (std::vector<std::string>{"extra", "name=ombrix", "maxreconnects=60", "reconnectwait=2s", "token",
                                      "credentials=/x/user.creds"}));
  cfg.Credential.clear();
  ClientCredentials creds;
  creds.NKeyPublicKey = "UPUB";
  creds.NKeySeedFile = "/x/agent.nk";
  EXPECT_EQ(names(buildClientOptions({}, cfg, creds)),
            (std::vector<std::string>{"name=ombrix", "maxreconnects=60", "reconnectwait=2s", "token", "nkey=UPUB"}));
}

}  // namespace
}  // namespace ombrix::nats
