#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "common/gotext.h"
#include "config/defaults.h"
#include "config/fields.h"
#include "config/inspect.h"
#include "config/test_support.h"
#include "config/yaml_reader.h"
#include "config/yaml_text.h"

namespace ombrix::config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::EnvGuard;
using testing::TempDir;

struct UnknownCase {
  const char* name;
  const char* yaml;
  std::vector<UnknownKey> want;
};

// Listed by name, so ctest shows the same readable names in every build.
void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownKeysTest : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownKeysTest, ListsTheKeysNoSettingReads) {
  EnvGuard env;
  env.Set("OMBRIX_SECRETS_DEFAULT_BACKEND", "x");  // unknown too, but not the file's
  env.Set("OMBRIX_BOOTSTRAP_AGENTID", "x");
  TempDir dir;
  LoadTrace trace;
  (void)Load(dir.Write("c.yaml", GetParam().yaml), &trace);  // the trace is kept also when loading fails
  EXPECT_THAT(trace.unknown_keys, ElementsAreArray(GetParam().want));
}

const UnknownCase kUnknownCases[] = {
    {"KnownKeysOnly", "nats: {clustername: c, dedup: {enabled: false}}\nagent: {labels: {anything: x}}\n", {}},
    {"Misspelt", "nats:\n  clustrname: prod\n", {{"nats.clustrname", "nats.clustername"}}},
    {"CapitalsShadowedByTheDefault", "nats:\n  clusterName: prod\n", {{"nats.clusterName", "nats.clustername"}}},
    {"UnknownSectionNotDescended", "agnet:\n  idd: a\n  labels: {x: y}\nzzz: 1\n",
     {{"agnet", "agent"}, {"zzz", ""}}},
    {"InsideListEntries",
     "nats:\n  endpoints:\n    - url: nats://h:4222\n      URL: x\n    - urll: y\n      Priority: 2\n",
     {{"nats.endpoints[0].URL", "nats.endpoints[0].url"}, {"nats.endpoints[1].urll", "nats.endpoints[1].url"}}},
    {"OneValueForAListIsItsFirstEntry", "nats:\n  endpoints: {url: nats://h:4222, wieght: 2}\n",
     {{"nats.endpoints[0].wieght", "nats.endpoints[0].weight"}}},
    {"OptionalRecordsAndMapValues",
     "secrets:\n  backends:\n    - name: v\n      type: vault\n      vault: {tokn: x, approle: {roleid: r}}\n"
     "gitops:\n  webhook:\n    sources:\n      github: {secrt: s, method: hmac}\n",
     {{"gitops.webhook.sources[github].secrt", "gitops.webhook.sources[github].secret"},
      {"secrets.backends[0].vault.approle.roleid", "secrets.backends[0].vault.approle.role_id"},
      {"secrets.backends[0].vault.tokn", "secrets.backends[0].vault.token"}}},
    {"AlsoWhenTheFileDoesNotDecode", "agent:\n  heartbeatinterval: 30\n  idd: a\n  id: [1, 2]\n",
     {{"agent.idd", "agent.id"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnknownKeysTest, ::testing::ValuesIn(kUnknownCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(YAMLTextTest, ReadsBackAsTheSameText) {
  const std::string cases[] = {"plain", "two words", "", " lead", "trail ", "a: b", "a #b", "a#b", "end:",
                               "-x", "- x", "*alias", "&a", "!tag", "'q'", "\"q\"", "%x", "@x", "`x", "{x}",
                               "[x]", "?x", "true", "False", "null", "~", "12", "0x1F", "1.5", ".inf", "1e3",
                               "tab\there", "line\nbreak", "nul\x01", "caf\xc3\xa9", "bad\xff", "nbsp\xc2\xa0"};
  for (const std::string& s : cases) {
    auto doc = ParseYAMLDocument("k: " + YAMLText(s) + "\n");
    ASSERT_TRUE(doc) << Quote(s) << " as " << YAMLText(s) << ": " << doc.error().message();
    const Node& got = doc->entries.at("k");
    EXPECT_TRUE(got.IsScalar() && got.type == Node::Type::Text) << Quote(s) << " as " << YAMLText(s);
    if (s != "bad\xff") {
      EXPECT_EQ(got.text, s) << "written as " << YAMLText(s);
    }
  }
  EXPECT_EQ(YAMLText("nats://h:4222"), "nats://h:4222") << "plain when it can be";
  EXPECT_EQ(YAMLText("30s"), "30s");
}

// A configuration with every optional record present, one entry in every
// list and map, and every text field holding "M-" and its key path.
class Filler {
 public:
  template <Record T>
  void Fill(T& record, const std::string& path) {
    auto field = [&](std::string_view key, auto& value) {
      Fill(value, path.empty() ? std::string(key) : path + "." + std::string(key));
    };
    VisitFields(field, record);
  }
  void Fill(std::string& v, const std::string& path) { v = "M-" + path; }
  template <class T>
  void Fill(std::vector<T>& v, const std::string& path) {
    v.resize(1);
    Fill(v[0], path + "[]");
  }
  template <class T>
  void Fill(std::map<std::string, T>& v, const std::string& path) {
    Fill(v["entry"], path + "[]");
  }
  template <class T>
  void Fill(std::optional<T>& v, const std::string& path) {
    Fill(v.emplace(), path);
  }
  template <class T>
  void Fill(T&, const std::string&) {}
};

TEST(ShowYAMLTest, EverySecretIsMasked) {
  Config cfg = defaultConfig();
  Filler().Fill(cfg, "");
  cfg.NATS.URLs = {"nats://t0k3n@h:4222", "nats://user:pa55@h:4222/x@y"};
  cfg.Storage.DSN = "host=db password=pa55w0rd dbname=x";
  cfg.Cluster.Etcd.Endpoints = {"https://root:pa55@etcd:2379"};
  const std::string out = ShowYAML(cfg);

  for (const char* leaked : {"t0k3n", "pa55", "M-security.hmacsecret", "M-security.hmacsecretnext", "M-nats.token", "M-agent.bootstrappsk",
                             "M-nats.bootstrap.psks[].secret", "M-identity.encryption_key",
                             "M-secrets.backends[].file.master_key", "M-secrets.backends[].vault.token",
                             "M-secrets.backends[].vault.approle.secret_id",
                             "M-secrets.backends[].vault.ldap.password", "M-gitops.webhook.sources[].secret"}) {
    EXPECT_THAT(out, Not(HasSubstr(leaked)));
  }
  EXPECT_THAT(out, HasSubstr("  - nats://***@h:4222\n"));
  EXPECT_THAT(out, HasSubstr("  - nats://user:***@h:4222/x@y\n"));
  EXPECT_THAT(out, HasSubstr("  dsn: host=db password=<masked> dbname=x\n"));

  // A field added later whose name says secret must be masked as well.
  const std::regex secret_like("secret|token|password|psk|master|encryption", std::regex::icase);
  const std::set<std::string> not_secrets = {"secret_id_is_wrapping_token", "token_path", "join_tokens_in_memory"};
  std::istringstream lines(out);
  int masked = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(\s*(?:- )?([^:]+): (.*))"))) continue;
    if (m[2] == "<masked>") ++masked;
    if (std::regex_search(m[1].str(), secret_like) && !not_secrets.count(m[1].str())) {
      EXPECT_EQ(m[2], "<masked>") << line;
    }
  }
  EXPECT_EQ(masked, 11);
}

TEST(ShowYAMLTest, HMACKeysShowTheirFingerprint) {
  Config cfg = defaultConfig();
  cfg.Security.HMACSecret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  cfg.Security.HMACSecretNext = "00";
  const std::string out = ShowYAML(cfg);
  EXPECT_THAT(out, HasSubstr("\n  hmacsecret: <masked>  # fingerprint sha256:630dcd2966c4336691125448bbb25b4f\n"));
  EXPECT_THAT(out, HasSubstr("\n  hmacsecretnext: <masked>  # fingerprint sha256:6e340b9cffb37a989ca544e6bb780a2c\n"));
  EXPECT_THAT(out, Not(HasSubstr("000102")));
}

TEST(ShowYAMLTest, AnUnsetSecretStaysEmpty) {
  const std::string out = ShowYAML(defaultConfig());
  EXPECT_THAT(out, HasSubstr("  hmacsecret: \"\"\n"));
  EXPECT_THAT(out, HasSubstr("  token: \"\"\n"));
}

TEST(ShowYAMLTest, LoadsBackToTheSameConfiguration) {
  EnvGuard env;
  TempDir dir;
  Config cfg = defaultConfig();
  cfg.NATS.Mode = "external";
  cfg.NATS.Endpoints = {{"nats://a:4222", 2, 1, {"x", "true"}}, {"tls://b:4222", 0, 0, {}}};
  cfg.NATS.ReconnectJitter = 0.25;
  cfg.NATS.Dedup.PerSubjectOverrides = {{"ombrix.default.agent", std::chrono::milliseconds(1500)}};
  cfg.Agent.ID = "web-01";
  cfg.Agent.Labels = {{"zone", "a: b"}, {"rack #", "7"}, {"", "-"}, {"on", "true"}, {"tab", "x\ty"}};
  cfg.Agent.HeartbeatInterval = std::chrono::hours(1) + std::chrono::seconds(1);
  cfg.Security.CommandAllowGlobs = {"/usr/bin/*", "*"};
  cfg.Security.CommandDenyRegexes = {"^rm( |$)", "[x]"};
  cfg.GitOps.Webhook.Sources["github"].Method = "none";
  const std::string yaml = ShowYAML(cfg);
  Result<Config> back = Load(dir.Write("shown.yaml", yaml));
  ASSERT_TRUE(back) << back.error().message() << "\n" << yaml;
  EXPECT_EQ(*back, cfg) << yaml;
}

TEST(ShowYAMLTest, OriginsNameTheLayer) {
  EnvGuard env;
  env.Set("OMBRIX_AGENT_ID", "from-env");
  env.Set("OMBRIX_AGENT_LABELS_ZONE", "z2");
  env.Set("OMBRIX_NATS_URLS", "nats://h:4222");
  TempDir dir;
  LoadTrace trace;
  auto cfg = Load(dir.Write("c.yaml",
                            "nats:\n  mode: external\n  clustername: prod\n  clusterName: ignored\n"
                            "agent:\n  id: from-file\n  labels: {rack: r1, zone: z1}\n"),
                  &trace);
  ASSERT_TRUE(cfg) << cfg.error().message();
  const std::string out = ShowYAML(*cfg, &trace);
  for (const char* line : {"mode: development  # default\n", "  mode: external  # file\n",
                           "  clustername: prod  # file\n", "  id: from-env  # OMBRIX_AGENT_ID\n",
                           "    rack: r1  # file\n", "    zone: z2  # OMBRIX_AGENT_LABELS_ZONE\n",
                           "  urls:  # OMBRIX_NATS_URLS\n    - nats://h:4222\n", "  endpoints: []  # default\n",
                           "  heartbeatinterval: 30s  # default\n"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  EXPECT_THAT(ShowYAML(*cfg), Not(HasSubstr("#"))) << "origins only when asked";
}

}  // namespace
}  // namespace ombrix::config
