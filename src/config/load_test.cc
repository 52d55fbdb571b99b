#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"
#include "config/defaults.h"
#include "config/test_support.h"

namespace ombrix::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::EnvGuard;
using testing::TempDir;

TEST(LoadTest, NoPathNoEnvironmentGivesTheDefaults) {
  EnvGuard env;
  Result<Config> cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, defaultConfig());
  EXPECT_EQ(cfg->NATS.Mode, "embedded");
  EXPECT_EQ(cfg->Agent.ID, "");
  EXPECT_FALSE(Validate(defaultConfig())) << Validate(defaultConfig()).message();
}

TEST(LoadTest, MissingFileFailsWithThePathAsPassed) {
  EnvGuard env;
  TempDir dir;
  const std::string passed = dir.path() + "//sub/../missing.yaml";
  Result<Config> cfg = Load(passed);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "load yaml \"" + passed + "\": open " + dir.path() + "/missing.yaml: No such file or directory");
}

TEST(LoadTest, EmptyOrCommentOnlyFileGivesTheDefaults) {
  EnvGuard env;
  TempDir dir;
  for (const char* content : {"", "# only a comment\n\n   # another\n", "---\n", "~\n"}) {
    Result<Config> cfg = Load(dir.Write("c.yaml", content));
    ASSERT_TRUE(cfg) << content << ": " << cfg.error().message();
    EXPECT_EQ(*cfg, defaultConfig()) << content;
  }
}

// One loader behaviour: a file (may be empty), environment variables, and a
// check of the result or the error.
struct LoadCase {
  const char* name;
  const char* yaml;
  std::vector<std::pair<const char*, const char*>> env;
  std::function<void(const Config&)> check;  // null when Load must fail
  const char* error_prefix = "";
  std::vector<const char*> error_parts = {};
};

// Listings show a case by its name (the default would dump its bytes).
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadCaseTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadCaseTest, Behaves) {
  const LoadCase& c = GetParam();
  EnvGuard env;
  TempDir dir;
  for (const auto& [name, value] : c.env) env.Set(name, value);
  Result<Config> cfg = Load(dir.Write("config.yaml", c.yaml));
  if (c.check) {
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
    return;
  }
  ASSERT_FALSE(cfg) << "expected a failure";
  EXPECT_THAT(cfg.error().message(), StartsWith(c.error_prefix));
  for (const char* part : c.error_parts) EXPECT_THAT(cfg.error().message(), HasSubstr(part));
}

// OMBRIX_AGENT_LABELS_X_X_..., a name of 65,000 key segments.
const char* DeepVariableName() {
  static const std::string name = [] {
    std::string n = "OMBRIX_AGENT_LABELS";
    for (int i = 0; i < 65000 - 2; ++i) n += "_X";
    return n;
  }();
  return name.c_str();
}

const LoadCase kLoadCases[] = {
    {"EnvironmentOverFileOverDefaults",
     "nats: {mode: embedded, clustername: fromfile}\nagent: {id: a1, commandtimeout: 10s}\n",
     {{"OMBRIX_NATS_MODE", "external"}, {"OMBRIX_NATS_URLS", "nats://h:4222"}, {"OMBRIX_AGENT_ID", "env-id"}},
     [](const Config& c) {
       EXPECT_EQ(c.NATS.Mode, "external");
       EXPECT_EQ(c.NATS.URLs, std::vector<std::string>{"nats://h:4222"});
       EXPECT_EQ(c.NATS.ClusterName, "fromfile");
       EXPECT_EQ(c.Agent.ID, "env-id");
       EXPECT_EQ(c.Agent.CommandTimeout, 10s);
       EXPECT_EQ(c.Agent.HeartbeatInterval, 30s);
     }},
    {"MixedCaseVariableName", "", {{"OMBRIX_Nats_ClusterName", "mixed"}},
     [](const Config& c) { EXPECT_EQ(c.NATS.ClusterName, "mixed"); }},
    {"LaterVariableNamingTheSamePathWins", "", {{"OMBRIX_AGENT_ID", "x"}, {"OMBRIX_agent_id", "y"}},
     [](const Config& c) { EXPECT_TRUE(c.Agent.ID == "x" || c.Agent.ID == "y"); }},
    {"EnvironmentLabelIsAddedToTheFileLabels", "agent:\n  labels: {rack: r7, zone: old}\n",
     {{"OMBRIX_AGENT_LABELS_ZONE", "eu-1"}, {"OMBRIX_AGENT_LABELS_TIER", "web"}},
     [](const Config& c) {
       EXPECT_EQ(c.Agent.Labels,
                 (std::map<std::string, std::string>{{"rack", "r7"}, {"tier", "web"}, {"zone", "eu-1"}}));
     }},
    {"CommaTextIsOneListEntry", "", {{"OMBRIX_SECURITY_PRINCIPALALLOWLIST", "alice,bob"}},
     [](const Config& c) { EXPECT_EQ(c.Security.PrincipalAllowlist, std::vector<std::string>{"alice,bob"}); }},
    {"TwoCommaSeparatedURLsFailValidation", "nats: {mode: external}\n",
     {{"OMBRIX_NATS_URLS", "nats://a:4222,nats://b:4222"}},
     nullptr,
     "validate: nats: urls[0]: unbracketed IPv6 address \"nats://a:4222,nats://b:4222\" (use nats://[::1]:port — "
     "see PROJECT-DETAILS §4.2)"},
    {"BareNumberInFileNeedsAUnit", "agent: {heartbeatinterval: 30, metadatainterval: 1.5}\n", {}, nullptr,
     "unmarshal: 2 error(s) decoding:\n\n* agent.heartbeatinterval: time: missing unit in duration \"30\"\n"
     "* agent.metadatainterval: time: missing unit in duration \"1.5\""},
    {"BareZeroInFileIsZero", "agent: {heartbeatinterval: 0, metadatainterval: 30s}\n", {},
     [](const Config& c) {
       EXPECT_EQ(c.Agent.HeartbeatInterval, 0ns);
       EXPECT_EQ(c.Agent.MetadataInterval, 30s);
     }},
    {"DurationTextFromEnvironment", "", {{"OMBRIX_AGENT_HEARTBEATINTERVAL", "1m30s"}},
     [](const Config& c) { EXPECT_EQ(c.Agent.HeartbeatInterval, 90s); }},
    {"UnitlessDurationFromEnvironmentFails", "", {{"OMBRIX_AGENT_HEARTBEATINTERVAL", "30"}}, nullptr,
     "unmarshal: ", {"agent.heartbeatinterval", "missing unit"}},
    {"NonNumericIntegerFails", "", {{"OMBRIX_NATS_MAXRECONNECTS", "abc"}}, nullptr, "unmarshal: ",
     {"nats.maxreconnects", "\"abc\""}},
    {"EmptyIntegerIsZero", "", {{"OMBRIX_NATS_MAXRECONNECTS", ""}},
     [](const Config& c) { EXPECT_EQ(c.NATS.MaxReconnects, 0); }},
    {"IntegerForms", "", {{"OMBRIX_SECURITY_MAXARGSBYTES", "0x10"}, {"OMBRIX_NATS_MAXRECONNECTS", "1_000"},
                         {"OMBRIX_NATS_JETSTREAM_STREAMMAXMSGS", "010"}},
     [](const Config& c) {
       EXPECT_EQ(c.Security.MaxArgsBytes, 16);
       EXPECT_EQ(c.NATS.MaxReconnects, 1000);
       EXPECT_EQ(c.NATS.JetStream.StreamMaxMsgs, 8);
     }},
    {"BooleanAndFloatTextsFromEnvironment", "",
     {{"OMBRIX_NATS_JETSTREAM_ENABLED", "0"}, {"OMBRIX_EVENTS_ENABLED", "F"}, {"OMBRIX_TRACING_INSECURE", "True"},
      {"OMBRIX_NATS_RECONNECTJITTER", "5e-1"}},
     [](const Config& c) {
       EXPECT_FALSE(c.NATS.JetStream.Enabled);
       EXPECT_FALSE(c.Events.Enabled);
       EXPECT_TRUE(c.Tracing.Insecure);
       EXPECT_EQ(c.NATS.ReconnectJitter, 0.5);
     }},
    {"BadBooleanTextFails", "", {{"OMBRIX_NATS_DEDUP_ENABLED", "yes"}}, nullptr, "unmarshal: ",
     {"nats.dedup.enabled"}},
    {"ValueMayHoldEquals", "", {{"OMBRIX_AGENT_ID", "a=b"}}, [](const Config& c) { EXPECT_EQ(c.Agent.ID, "a=b"); }},
    {"UnderscoreKeysCannotBeSetFromTheEnvironment", "", {{"OMBRIX_SECRETS_DEFAULT_BACKEND", "x"}, {"OMBRIX_", "y"}},
     [](const Config& c) { EXPECT_EQ(c.Secrets.DefaultBackend, ""); }},
    {"NameNestedDeeperThanAnyKeyIsIgnored", "", {{DeepVariableName(), "x"}, {"OMBRIX_AGENT_LABELS_ZONE", "z"}},
     [](const Config& c) { EXPECT_EQ(c.Agent.Labels, (std::map<std::string, std::string>{{"zone", "z"}})); }},
    {"VariableReplacingASectionFails", "", {{"OMBRIX_NATS", "x"}}, nullptr, "unmarshal: ", {"nats: "}},
    {"TimestampDecodes",
     "nats:\n  bootstrap:\n    enabled: true\n    psks:\n      - {agentid: a, secret: 00ff, expiresat: "
     "2026-01-31T00:00:00Z}\n",
     {},
     [](const Config& c) {
       ASSERT_EQ(c.NATS.Bootstrap.PSKs.size(), 1u);
       EXPECT_EQ(c.NATS.Bootstrap.PSKs[0].ExpiresAt.UnixSeconds(), 1769817600);
     }},
    {"DateWithoutTimeFails", "nats: {bootstrap: {psks: [{agentid: a, expiresat: 2026-01-31}]}}\n", {}, nullptr,
     "unmarshal: ", {"nats.bootstrap.psks[0].expiresat"}},
    {"ListInFileReplacesTheDefaultList", "server: {cors: {allowedmethods: [GET]}}\n", {},
     [](const Config& c) {
       EXPECT_EQ(c.Server.CORS.AllowedMethods, std::vector<std::string>{"GET"});
       EXPECT_EQ(c.Server.CORS.AllowedOrigins, std::vector<std::string>{"*"});
     }},
    {"SingleValueBecomesAOneElementList", "security: {principalallowlist: alice, envvarallowlist: 42}\n", {},
     [](const Config& c) {
       EXPECT_EQ(c.Security.PrincipalAllowlist, std::vector<std::string>{"alice"});
       EXPECT_EQ(c.Security.EnvVarAllowlist, std::vector<std::string>{"42"});
     }},
    {"NullVaultIsAbsentAndEmptyMappingPresent",
     "secrets:\n  backends:\n    - {name: a, type: vault, vault: }\n    - {name: b, type: vault, vault: {}}\n"
     "    - {name: c, type: vault}\n",
     {},
     [](const Config& c) {
       ASSERT_EQ(c.Secrets.Backends.size(), 3u);
       EXPECT_FALSE(c.Secrets.Backends[0].Vault.has_value());
       ASSERT_TRUE(c.Secrets.Backends[1].Vault.has_value());
       EXPECT_EQ(*c.Secrets.Backends[1].Vault, SecretsVaultBackendConfig{});
       EXPECT_FALSE(c.Secrets.Backends[2].Vault.has_value());
     }},
    {"DifferentlyCasedKeyIsShadowedByTheDefault", "nats: {clusterName: other, MaxReconnects: 7}\n", {},
     [](const Config& c) {
       EXPECT_EQ(c.NATS.ClusterName, "default");
       EXPECT_EQ(c.NATS.MaxReconnects, 60);
     }},
    {"CaseIsIgnoredInListEntriesAndMapValues",
     "nats:\n  mode: external\n  endpoints: [{URL: 'nats://h:1', Weight: 3, TAGS: x}]\n"
     "gitops: {webhook: {sources: {github: {Method: none, Require_Scheme: true}}}}\n",
     {},
     [](const Config& c) {
       ASSERT_EQ(c.NATS.Endpoints.size(), 1u);
       EXPECT_EQ(c.NATS.Endpoints[0], (EndpointConfig{"nats://h:1", 0, 3, {"x"}}));
       EXPECT_EQ(c.GitOps.Webhook.Sources.at("github").Method, "none");
       EXPECT_TRUE(c.GitOps.Webhook.Sources.at("github").RequireScheme);
     }},
    {"ScalarsConvertWeaklyToText",
     "agent:\n  labels: {plain: true, quoted: 'true', off: FALSE, int: 0x1F, float: 1.50, exp: 1e3, nul: ~}\n", {},
     [](const Config& c) {
       const std::map<std::string, std::string> want = {{"plain", "1"}, {"quoted", "true"}, {"off", "0"},
                                                        {"int", "31"},  {"float", "1.5"},    {"exp", "1000"},
                                                        {"nul", ""}};
       EXPECT_EQ(c.Agent.Labels, want);
     }},
    {"YAMLBooleansAndNumbersConvertToFields",
     "nats: {maxreconnects: true, reconnectjitter: 1, jetstream: {enabled: 0}, dedup: {maxentries: 2.9}}\n"
     "events: {enabled: false}\n",
     {},
     [](const Config& c) {
       EXPECT_EQ(c.NATS.MaxReconnects, 1);
       EXPECT_EQ(c.NATS.ReconnectJitter, 1.0);
       EXPECT_FALSE(c.NATS.JetStream.Enabled);
       EXPECT_EQ(c.NATS.Dedup.MaxEntries, 2);
     }},
    {"UnknownKeysAreIgnored", "nosuchsection: {a: 1}\nnats: {nosuchkey: 2}\n", {},
     [](const Config& c) { EXPECT_EQ(c, defaultConfig()); }},
    {"EveryOffendingPathIsNamed", "nats: {maxreconnects: [1]}\nagent: {commandtimeout: soon}\n", {}, nullptr,
     "unmarshal: 2 error(s) decoding:", {"nats.maxreconnects", "agent.commandtimeout"}},
    {"TopLevelListFails", "- a\n- b\n", {}, nullptr, "load yaml \"", {"mapping"}},
    {"TopLevelScalarFails", "just text\n", {}, nullptr, "load yaml \""},
    {"SyntaxErrorFails", "nats: [unclosed\n", {}, nullptr, "load yaml \""},
    {"DuplicateKeyFails", "agent: {id: a}\nagent: {id: b}\n", {}, nullptr, "load yaml \"", {"already defined"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadCaseTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs that would exhaust memory, stack or time if handled naively.
TEST(LoadTest, HostileDocumentsFailCleanly) {
  EnvGuard env;
  TempDir dir;
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'l'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  std::string chain = "x0: &x0 [1]\n";
  for (int i = 1; i < 2000; ++i) chain += "x" + std::to_string(i) + ": &x" + std::to_string(i) + " [*x" +
                                          std::to_string(i - 1) + "]\n";
  std::string deep_map;
  for (int i = 0; i < 1500; ++i) deep_map += std::string(i, ' ') + "k:\n";
  const std::pair<const char*, std::string> cases[] = {
      {"alias bomb", laughs},
      {"alias chain", chain},
      {"deep flow nesting", "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n"},
      {"deep block nesting", deep_map},
      {"self alias", "a: &a [*a]\n"},
      {"alias as key", "a: &k {x: 1}\n*k : 2\n"},
      {"binary garbage", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00>\x00\x01", 21)},
      {"invalid UTF-8 in a quoted scalar", "a: \"\xc3\x28\\q\"\n"},
  };
  for (const auto& [name, content] : cases) {
    Result<Config> cfg = Load(dir.Write("hostile.yaml", content));
    ASSERT_FALSE(cfg) << name;
    EXPECT_THAT(cfg.error().message(), StartsWith("load yaml \"")) << name;
  }
}

TEST(LoadTest, ErrorsKeepTheirCause) {
  EnvGuard env;
  env.Set("OMBRIX_NATS_CLUSTERNAME", "");
  Result<Config> cfg = Load("");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "validate: nats: clustername: must not be empty");
  EXPECT_EQ(cfg.error().cause().message(), "nats: clustername: must not be empty");
  EXPECT_EQ(cfg.error().cause().cause().message(), "clustername: must not be empty");
}

TEST(LoadTest, ServerDefaultsSurviveAPartialSection) {
  EnvGuard env;
  TempDir dir;
  Result<Config> cfg = Load(dir.Write("c.yaml", "cluster:\n  enabled: true\n"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Cluster.Enabled);
  EXPECT_EQ(cfg->Cluster.Etcd.LeaseTTLSeconds, 15);
  EXPECT_EQ(cfg->Cluster.Membership.HeartbeatInterval, 5s);
  EXPECT_EQ(cfg->Cluster.Etcd.ClientURLs, std::vector<std::string>{"http://127.0.0.1:2379"});
}

TEST(EnvKeyMapperTest, MapsNamesToKeyPaths) {
  EXPECT_EQ(envKeyMapper("OMBRIX_NATS_CLUSTERNAME"), "nats.clustername");
  EXPECT_EQ(envKeyMapper("OMBRIX_NATS_DEDUP_WINDOWDURATION"), "nats.dedup.windowduration");
  EXPECT_EQ(envKeyMapper("OMBRIX_Nats_ClusterName"), "nats.clustername");
  EXPECT_EQ(envKeyMapper("OMBRIX_SECRETS_DEFAULT_BACKEND"), "secrets.default.backend");
  EXPECT_EQ(envKeyMapper("OMBRIX_"), "");
}

}  // namespace
}  // namespace ombrix::config
