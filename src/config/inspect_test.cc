#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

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

// Every key path of the schema ("[]" for a list entry or map value), and
// whether fields.h marks it secret.
class KeyWalker {
 public:
  std::map<std::string, bool> keys;  // path -> secret

  template <Record T>
  void Walk(T& record, const std::string& path) {
    auto field = [&](auto key, auto& value) {
      const std::string_view name = key;
      const std::string child = path.empty() ? std::string(name) : path + "." + std::string(name);
      keys[child] = kIsSecretKey<decltype(key)>;
      Walk(value, child);
    };
    VisitFields(field, record);
  }
  template <class T>
  void Walk(std::vector<T>&, const std::string& path) {
    T item{};
    Walk(item, path + "[]");
  }
  template <class T>
  void Walk(std::map<std::string, T>&, const std::string& path) {
    T item{};
    Walk(item, path + "[]");
  }
  template <class T>
  void Walk(std::optional<T>&, const std::string& path) {
    T item{};
    Walk(item, path);
  }
  template <class T>
  void Walk(T&, const std::string&) {}
};

std::map<std::string, bool> SchemaKeys() {
  Config cfg;
  KeyWalker w;
  w.Walk(cfg, "");
  return w.keys;
}

// One secret key set to value, by a file that loads (the rest of the file
// makes the configuration valid) and, where a variable can name the key, by
// the environment.
struct SecretCase {
  const char* path;
  std::string value;
  std::string yaml;      // sets the key to value
  const char* env_name;  // nullptr: the environment cannot set it
};

const std::string kHex = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Values that defeat a scan for "password=" or for URL user information:
// spaces, '=' with spaces, quotes, a '/' inside the secret.
std::vector<SecretCase> SecretCases() {
  const std::string vault = "secrets:\n  backends:\n    - name: v\n      type: vault\n      vault:\n";
  return {
      {"security.hmacsecret", kHex, "security:\n  hmacsecret: " + kHex + "\n", "OMBRIX_SECURITY_HMACSECRET"},
      {"security.hmacsecretnext", kHex,
       "security:\n  hmacsecret: 00112233445566778899aabbccddeeff\n  hmacsecretnext: " + kHex + "\n", nullptr},
      {"nats.token", "t0k3n/with space", "nats:\n  token: 't0k3n/with space'\n", "OMBRIX_NATS_TOKEN"},
      {"agent.bootstrappsk", "Psk Value=9/x", "agent:\n  bootstrappsk: 'Psk Value=9/x'\n", "OMBRIX_AGENT_BOOTSTRAPPSK"},
      {"storage.dsn", "host=db user=ombrix password = 'Db Pass456' sslpassword=KeyPass123",
       "storage:\n  dsn: \"host=db user=ombrix password = 'Db Pass456' sslpassword=KeyPass123\"\n",
       "OMBRIX_STORAGE_DSN"},
      {"nats.bootstrap.psks[].secret", kHex,
       "nats:\n  bootstrap:\n    psks:\n      - {agentid: a, secret: " + kHex + ", expiresat: 2030-01-01T00:00:00Z}\n",
       nullptr},
      {"identity.encryption_key", "inline:S3cr3t/Key", "identity:\n  encryption_key: inline:S3cr3t/Key\n", nullptr},
      {"secrets.backends[].file.master_key", "M4ster/Key",
       "secrets:\n  backends:\n    - {name: f, type: encrypted_file, file: {path: /x, master_key: M4ster/Key}}\n",
       nullptr},
      {"secrets.backends[].vault.token", "hvs.V4ultT0ken", vault + "        token: hvs.V4ultT0ken\n", nullptr},
      {"secrets.backends[].vault.approle.secret_id", "S3cretId/1",
       vault + "        approle: {role_id: r, secret_id: S3cretId/1}\n", nullptr},
      {"secrets.backends[].vault.ldap.password", "Ld4p Pass",
       vault + "        ldap: {username: u, password: Ld4p Pass}\n", nullptr},
      {"secrets.backends[].vault.tls.client_key", "-----BEGIN KEY----- Cl13ntK3y",
       vault + "        tls: {client_key: '-----BEGIN KEY----- Cl13ntK3y'}\n", nullptr},
      {"gitops.webhook.sources[].secret", "Web/Hook Secret",
       "gitops:\n  webhook:\n    sources:\n      github: {method: hmac, secret: Web/Hook Secret}\n", nullptr},
  };
}

// Whether out has a line showing the key path's last name masked.
bool ShowsMasked(const std::string& out, std::string_view path) {
  const std::string want = std::string(path.substr(path.rfind('.') + 1)) + ": <masked>";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(" -");
    if (start == std::string::npos) continue;
    // A key's fingerprint may follow as a comment.
    const std::string shown = line.substr(start, line.find("  #", start) - start);
    if (shown == want) return true;
  }
  return false;
}

TEST(ShowYAMLTest, EverySecretKeyOfTheSchemaIsMaskedWhole) {
  std::set<std::string> marked;
  for (const auto& [path, secret] : SchemaKeys()) {
    if (secret) marked.insert(path);
  }
  std::set<std::string> covered;
  for (const SecretCase& c : SecretCases()) covered.insert(c.path);
  EXPECT_EQ(covered, marked) << "every key marked secret in fields.h needs a case here";

  for (const SecretCase& c : SecretCases()) {
    EnvGuard env;
    TempDir dir;
    Result<Config> by_file = Load(dir.Write("c.yaml", c.yaml));
    ASSERT_TRUE(by_file) << c.path << ": " << by_file.error().message();
    const std::string out = ShowYAML(*by_file);
    EXPECT_EQ(out.find(c.value), std::string::npos) << c.path << " shown by file:\n" << out;
    EXPECT_TRUE(ShowsMasked(out, c.path)) << c.path << " by file:\n" << out;
    if (c.env_name == nullptr) continue;
    env.Set(c.env_name, c.value);
    Result<Config> by_env = Load("");
    ASSERT_TRUE(by_env) << c.env_name << ": " << by_env.error().message();
    const std::string shown = ShowYAML(*by_env);
    EXPECT_EQ(shown.find(c.value), std::string::npos) << c.path << " shown by environment:\n" << shown;
    EXPECT_TRUE(ShowsMasked(shown, c.path)) << c.path << " by environment:\n" << shown;
  }
}

TEST(ShowYAMLTest, KeysNamedLikeSecretsAreMarkedOrKnownNotToBe) {
  // Names that hold no secret although they sound like one: flags, paths,
  // kinds, prefixes, a list of records whose secret is marked inside.
  const std::set<std::string> not_secrets = {
      "secrets.backends[].vault.approle.secret_id_is_wrapping_token", "secrets.backends[].vault.kubernetes.token_path",
      "identity.join_tokens_in_memory", "identity.key_type", "server.tls.keyfile", "cluster.etcd.tls.keyfile",
      "cluster.membership.key_prefix", "nats.bootstrap.psks", "secrets", "security.trustedkeys",
       "security.trustedkeys[].publickey", "security.trustedkeys[].publickeyfile", "nats.nkeyseedfile",
       "nats.tls.keyfile"};
  const RE2 secret_like("(?i)secret|token|password|passwd|psk|dsn|key");
  for (const auto& [path, secret] : SchemaKeys()) {
    const std::string name = path.substr(path.rfind('.') + 1);
    if (!RE2::PartialMatch(name, secret_like) || not_secrets.contains(path)) continue;
    EXPECT_TRUE(secret) << path << " sounds like a secret: mark it Secret in fields.h or list it here";
  }
}

TEST(ShowYAMLTest, URLsKeepTheirUserButNotTheirSecret) {
  Config cfg = defaultConfig();
  cfg.NATS.URLs = {"nats://t0k3n@h:4222", "nats://user:pa55@h:4222/x@y"};
  cfg.Cluster.Etcd.Endpoints = {"https://root:pa55@etcd:2379"};
  cfg.Blueprints.CatalogPath = "s3://AKIAEXAMPLE:wJalr/XUtnFEMI@bucket/catalog";
  const std::string out = ShowYAML(cfg);
  for (const char* leaked : {"t0k3n", "pa55", "wJalr", "XUtnFEMI"}) EXPECT_THAT(out, Not(HasSubstr(leaked)));
  EXPECT_THAT(out, HasSubstr("  - nats://***@h:4222\n"));
  EXPECT_THAT(out, HasSubstr("  - nats://user:***@h:4222/x@y\n"));
  EXPECT_THAT(out, HasSubstr("  catalogpath: s3://AKIAEXAMPLE:***@bucket/catalog\n"));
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
  EXPECT_EQ(back->Storage.DSN, kSecretMask) << "a secret key, masked whole";
  back->Storage.DSN = cfg.Storage.DSN;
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
