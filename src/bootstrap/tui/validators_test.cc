#include "bootstrap/tui/validators.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::bootstrap::tui {
namespace {

struct Case {
  std::string text;
  std::string want;  // empty: accepted
};

TEST(ValidatorsTest, ClusterNameAndAgentID) {
  const std::string token_rule =
      " must be one subject token (ASCII letters, digits and punctuation other than '.', '*' and '>')";
  const Case cluster[] = {
      {"", "cluster name is required"},
      {" \t\n", "cluster name is required"},
      {"prod-east", ""},
      {std::string(253, 'a'), ""},
      {"  " + std::string(254, 'a') + "  ", "cluster name is 254 chars; keep it under 253"},  // judged trimmed
      {std::string(254, 'a'), "cluster name is 254 chars; keep it under 253"},
      // Then the rule the daemon applies, to the text as typed.
      {"lab.east", "cluster name \"lab.east\"" + token_rule},
      {"a>b", "cluster name \"a>b\"" + token_rule},
      {" edge ", "cluster name \" edge \"" + token_rule},
  };
  for (const auto& tc : cluster) EXPECT_EQ(validateClusterName(tc.text).message(), tc.want) << tc.text;
  const Case agent[] = {
      {"", "agent id is required"},
      {"\u00a0\u3000", "agent id is required"},  // Unicode white space is trimmed as well
      {std::string(253, 'n'), ""},
      {std::string(300, 'n'), "agent id is 300 chars; keep it under 253"},
      {"web-01", ""},
      {"web.01", "agent id \"web.01\"" + token_rule},
      {"a*b", "agent id \"a*b\"" + token_rule},
      {"w\u00e9b-01", "agent id \"w\u00e9b-01\"" + token_rule},
      {"a b", "agent id \"a b\"" + token_rule},
  };
  for (const auto& tc : agent) EXPECT_EQ(validateAgentID(tc.text).message(), tc.want) << tc.text;
}

TEST(ValidatorsTest, ConfigPath) {
  const Case cases[] = {
      {"", "config path is required"},
      {"   ", "config path is required"},
      {"etc/agent.yaml", "config path must be absolute (got \"etc/agent.yaml\")"},
      {"  etc/agent.yaml ", "config path must be absolute (got \"  etc/agent.yaml \")"},
      {"/etc/ombrix/agent.yaml", ""},
      // Judged as typed, which is what the form stores.
      {" /etc/ombrix/agent.yaml", "config path must be absolute (got \" /etc/ombrix/agent.yaml\")"},
  };
  for (const auto& tc : cases) EXPECT_EQ(validateConfigPath(tc.text).message(), tc.want) << tc.text;
}

TEST(ValidatorsTest, JoinURL) {
  const std::string nats_bracket = "ipv6 hosts must be bracketed: nats://[::1]:4222";
  const std::string scheme = "scheme must be nats:// or tls:// (got ";
  const Case cases[] = {
      {"", "nats join url is required"},
      {"nats://server:4222", ""},
      {" nats://server:4222 ", ""},
      {"nats://server", ""},  // the port is checked later, by the validation phase
      {"tls://server:4443", ""},
      {"nats://::1:4222", nats_bracket},
      {"nats://[::1]:4222", ""},
      {"tls://fe80::1:4443", "ipv6 hosts must be bracketed: tls://[::1]:4443"},
      {"tls://[fe80::1]:4443", ""},
      {"nats://user:password@server:4222", nats_bracket},  // two colons before the path
      {"nats://user@server:4222/x:y:z", ""},               // colons past the first slash do not count
      {"ws://server:4222", scheme + "\"ws\")"},
      {"NATS://server:4222", ""},  // the parser lower-cases the scheme
      {"NATS://::1:4222", ""},     // the bracket checks are case-sensitive
      {"server:4222", scheme + "\"server\")"},
      {"nats://", "missing host (example: nats://server:4222)"},
      {"nats://:4222", "missing host (example: nats://server:4222)"},
      {"nats:server:4222", "missing host (example: nats://server:4222)"},
      {"nats://server:port", "not a valid url: parse \"nats://server:port\": invalid port \":port\" after host"},
      {"://server", "not a valid url: parse \"://server\": missing protocol scheme"},
      {"nats://[::1:4222", "not a valid url: parse \"nats://[::1:4222\": missing ']' in host"},
      {"nats://ser ver:4222", "not a valid url: parse \"nats://ser ver:4222\": invalid character \" \" in host name"},
      {"nats://server%2f:4222", "not a valid url: parse \"nats://server%2f:4222\": invalid URL escape \"%2f\""},
      {"nats://serv\x01" "er", "not a valid url: parse \"nats://serv\\x01er\": net/url: invalid control character in URL"},
      {"nats://us er@server:4222", "not a valid url: parse \"nats://us er@server:4222\": net/url: invalid userinfo"},
  };
  for (const auto& tc : cases) EXPECT_EQ(validateJoinURL(tc.text).message(), tc.want) << tc.text;
}

TEST(ValidatorsTest, UnbracketedIPv6) {
  EXPECT_TRUE(unbracketedIPv6("::1:4222"));
  EXPECT_TRUE(unbracketedIPv6("fe80::1"));
  EXPECT_TRUE(unbracketedIPv6("user:pw@host:4222"));
  EXPECT_FALSE(unbracketedIPv6("[::1]:4222"));
  EXPECT_FALSE(unbracketedIPv6("host:4222"));
  EXPECT_FALSE(unbracketedIPv6("host:4222/a:b"));
  EXPECT_FALSE(unbracketedIPv6("host:4222?a=b:c"));
  EXPECT_FALSE(unbracketedIPv6("host:4222#a:b"));
  EXPECT_FALSE(unbracketedIPv6(""));
}

}  // namespace
}  // namespace ombrix::bootstrap::tui
