#include <gtest/gtest.h>

#include "bootstrap/bootstrap.h"

namespace ombrix::bootstrap {
namespace {

Configuration valid() {
  Configuration c;
  c.Mode = "demo";
  c.ClusterName = "default";
  c.AgentID = "node-1";
  c.ConfigPath = "/etc/ombrix/agent.yaml";
  return c;
}

TEST(ConfigurationTest, ValidateReportsTheFirstProblem) {
  struct Case {
    const char* name;
    void (*mutate)(Configuration&);
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](Configuration&) {}, ""},
      {"no mode", [](Configuration& c) { c.Mode.clear(); c.AgentID.clear(); },
       "mode: must not be empty (one of demo|production|enterprise)"},
      {"mode case", [](Configuration& c) { c.Mode = "Demo"; }, "mode: \"Demo\" (must be demo, production, or enterprise)"},
      {"production passes", [](Configuration& c) { c.Mode = "production"; }, ""},
      {"no cluster", [](Configuration& c) { c.ClusterName.clear(); }, "cluster_name: must not be empty"},
      {"no agent", [](Configuration& c) { c.AgentID.clear(); }, "agent_id: must not be empty"},
      {"spaces pass", [](Configuration& c) { c.AgentID = "  "; }, ""},
      {"no path", [](Configuration& c) { c.ConfigPath.clear(); }, "config_path: must not be empty"},
      // Judged as written: either would land below the working directory.
      {"relative path", [](Configuration& c) { c.ConfigPath = "rel/agent.yaml"; },
       "config_path: must be absolute (got \"rel/agent.yaml\")"},
      {"leading space", [](Configuration& c) { c.ConfigPath = " /tmp/x/agent.yaml"; },
       "config_path: must be absolute (got \" /tmp/x/agent.yaml\")"},
      // A trusted key comes whole: the key, its id and the principal it signs for.
      {"trusted key", [](Configuration& c) { c.TrustedPublicKey = "k"; c.TrustedKeyID = "id"; c.TrustedPrincipal = "ops"; },
       ""},
      {"key without id", [](Configuration& c) { c.TrustedPublicKey = "k"; c.TrustedPrincipal = "ops"; },
       "trusted_key_id: must not be empty with a trusted key"},
      {"key without principal", [](Configuration& c) { c.TrustedPublicKey = "k"; c.TrustedKeyID = "id"; },
       "trusted_principal: must not be empty"},
      {"principal on two lines",
       [](Configuration& c) { c.TrustedPublicKey = "k"; c.TrustedKeyID = "id"; c.TrustedPrincipal = "ops\nadmin"; },
       "trusted_principal: \"ops\\nadmin\" holds a control character"},
      {"principal without key", [](Configuration& c) { c.TrustedPrincipal = "ops"; },
       "trusted_public_key: must not be empty with a trusted key file, id or principal"},
      {"key file without key", [](Configuration& c) { c.TrustedKeyFile = "/ops.pub"; },
       "trusted_public_key: must not be empty with a trusted key file, id or principal"},
  };
  for (const Case& tc : cases) {
    Configuration c = valid();
    tc.mutate(c);
    EXPECT_EQ(c.Validate().message(), tc.want) << tc.name;
  }
}

TEST(ConfigurationTest, TheDefaultAgentIDIsTheShortHostNameWhenThatIsValid) {
  const std::pair<std::string, std::string> cases[] = {
      {"web-01", "web-01"},
      {"web-01.lab.example.com", "web-01"},  // what "hostname -s" prints
      {"w\u00e9b-01.example", ""},          // still not a token: the operator gives one
      {"a*b", ""},
      {".hidden", ""},
      {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(DefaultAgentID(host), want) << host;
}

TEST(ConfigurationTest, TheIdentitySeedLivesBesideTheConfiguration) {
  Configuration c = valid();
  EXPECT_EQ(IdentitySeedFile(c), "/etc/ombrix/agent.nk");
  c.ConfigPath = "/srv/ombrix//conf/agent.yaml";
  EXPECT_EQ(IdentitySeedFile(c), "/srv/ombrix/conf/agent.nk");
  c.ConfigPath = "/agent.yaml";
  EXPECT_EQ(IdentitySeedFile(c), "/agent.nk");
}

TEST(ConfigurationTest, OnlyDemoPassesTheFirstReleaseGate) {
  EXPECT_EQ(ValidateForV10(nullptr).message(), "bootstrap: configuration is nil");
  Configuration c = valid();
  EXPECT_TRUE(ValidateForV10(&c).ok());
  c.Mode = "production";
  EXPECT_EQ(ValidateForV10(&c).message(),
            "bootstrap: production mode is reserved for v1.x (see docs/project/ROADMAP.md); use demo mode for v1.0");
}

TEST(ConfigurationTest, StaticConfigurerHandsOutACopy) {
  StaticConfigurer empty;
  EXPECT_EQ(empty.Configure(Context(), std::nullopt).error().message(), "bootstrap: StaticConfigurer.Config is nil");
  StaticConfigurer fixed(valid());
  auto got = fixed.Configure(Context(), std::nullopt);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->AgentID, "node-1");
  EXPECT_TRUE(ValidationResult{}.AllOK());
  EXPECT_FALSE((VerifyResult{{{"a", true, ""}, {"b", false, "x"}}}.AllOK()));
}

}  // namespace
}  // namespace ombrix::bootstrap
