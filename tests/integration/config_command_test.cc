// "config check" and "config show" of the built binary: the check refuses
// exactly what the daemon refuses at start, with the same line.
#include <gtest/gtest.h>

#include <map>

#include "config/test_support.h"
#include "tests/integration/agent_process.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  auto p = AgentProcess::Start(args, env);
  if (!p) return {-1, "", "spawn failed"};
  const auto status = p->Wait(60s);
  return {status.value_or(-1), p->out().Contents(), p->err().Contents()};
}

const std::string kTokenRule =
    " must be one subject token (ASCII letters, digits and punctuation other than '.', '*' and '>')\n";

// Valid as it stands; nothing listens at its broker URL.
std::string BaseYAML(const std::string& nats_extra = "", const std::string& security_extra = "") {
  return "nats:\n  mode: external\n  urls: [\"nats://127.0.0.1:" + std::to_string(FreePort()) + "\"]\n" +
         nats_extra + "agent:\n  id: web-01\n" + "security:\n  hmacsecret: 00112233445566778899aabbccddeeff\n" +
         security_extra;
}

TEST(ConfigCheckTest, AValidFileIsOK) {
  TempDir dir;
  const std::string path = dir.Write("agent.yaml", BaseYAML());
  for (const auto& args : {std::vector<std::string>{"--config", path, "config", "check"},
                           std::vector<std::string>{"config", "check", "--config", path}}) {
    const Outcome r = Agent(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "configuration OK: " + path + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// What loads but may not mean what was meant is warned about, not refused.
TEST(ConfigCheckTest, AnUnanchoredAllowRegexAndACommaInAnEnvironmentListAreWarnedAbout) {
  TempDir dir;
  const std::string path = dir.Write("agent.yaml", BaseYAML("", "  commandallowregexes: [uname]\n"));
  const Outcome r = Agent({"--config", path, "config", "check"},
                          {{"OMBRIX_SECURITY_COMMANDALLOWGLOBS", "/usr/bin/uname,/usr/bin/id"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "configuration OK: " + path + "\n");
  EXPECT_EQ(r.err,
            "warning: security.commandallowregexes[0] \"uname\" is not anchored with ^...$: it matches anywhere in "
            "the command line, arguments included\n"
            "warning: OMBRIX_SECURITY_COMMANDALLOWGLOBS: security.commandallowglobs takes the whole value as one "
            "entry, commas included (\"/usr/bin/uname,/usr/bin/id\"); list the entries in the file\n");
}

TEST(ConfigCheckTest, AMisspeltKeyIsNamedAndTolerated) {
  TempDir dir;
  const std::string path = dir.Write("agent.yaml", BaseYAML("  clustrname: prod\n"));
  const Outcome r = Agent({"--config", path, "config", "check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "configuration OK: " + path + "\n");
  EXPECT_EQ(r.err, "warning: " + path +
                       ": unknown key \"nats.clustrname\" is ignored (did you mean \"nats.clustername\"?)\n");
}

// Each kind of refusal at start: the daemon and the check print the same
// line and exit 1.
TEST(ConfigCheckTest, RefusesWhatTheDaemonRefusesWithTheSameLine) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, std::string> env;
    std::string want;  // "..." at the end: a prefix
  };
  const Case cases[] = {
      {"missing file", missing, {},
       "error: config: load yaml \"" + missing + "\": open " + missing + ": No such file or directory\n"},
      {"yaml syntax", dir.Write("syntax.yaml", "nats: [\n"), {},
       "error: config: load yaml \"" + dir.path() + "/syntax.yaml\": ..."},
      {"decoding", dir.Write("decode.yaml", BaseYAML()), {{"OMBRIX_AGENT_HEARTBEATINTERVAL", "30"}},
       "error: config: unmarshal: 1 error(s) decoding:\n\n"
       "* agent.heartbeatinterval: time: missing unit in duration \"30\"\n"},
      // A bare number is not taken as nanoseconds: 30 meant as seconds
      // would heartbeat in a tight loop.
      {"duration without a unit in the file",
       dir.Write("unitless.yaml",
                 [] {
                   std::string yaml = BaseYAML();
                   return yaml.replace(yaml.find("  id: web-01\n"), 0, "  heartbeatinterval: 30\n");
                 }()),
       {},
       "error: config: unmarshal: 1 error(s) decoding:\n\n"
       "* agent.heartbeatinterval: time: missing unit in duration \"30\"\n"},
      {"validation", dir.Write("validate.yaml", BaseYAML("  clustername: \"\"\n")), {},
       "error: config: validate: nats: clustername: must not be empty\n"},
      {"no agent id", dir.Write("noid.yaml", BaseYAML()), {{"OMBRIX_AGENT_ID", ""}},
       "error: agent: cfg.Agent.AgentID is required (set via config or bootstrap \xe2\x80\x94 Task 6)\n"},
      {"agent id of two tokens", dir.Write("tokens.yaml", BaseYAML()), {{"OMBRIX_AGENT_ID", "web.01"}},
       "error: agent: agent id \"web.01\"" + kTokenRule},
      {"agent id beyond ASCII", dir.Write("ascii.yaml", BaseYAML()), {{"OMBRIX_AGENT_ID", "w\u00e9b-01"}},
       "error: agent: agent id \"w\u00e9b-01\"" + kTokenRule},
      {"cluster name of two tokens", dir.Write("cluster.yaml", BaseYAML("  clustername: lab.east\n")), {},
       "error: nats: cluster name \"lab.east\"" + kTokenRule},
      {"cluster name with a wildcard", dir.Write("wild.yaml", BaseYAML()), {{"OMBRIX_NATS_CLUSTERNAME", "a>b"}},
       "error: nats: cluster name \"a>b\"" + kTokenRule},
      // The URL rule quotes the URL without its password.
      {"password in a broker URL",
       dir.Write("password.yaml",
                 "nats:\n  mode: external\n  urls: [\"nats://alice:S3cretPw@broker:4222\"]\nagent:\n  id: web-01\n"),
       {},
       "error: config: validate: nats: urls[0]: unbracketed IPv6 address \"nats://alice:***@broker:4222\" (use "
       "nats://[::1]:port \xe2\x80\x94 see PROJECT-DETAILS \xc2\xa7" "4.2)\n"},
      {"embedded mode", dir.Write("embedded.yaml", "agent:\n  id: web-01\n"), {},
       "error: agent: NATS mode must be external, got \"embedded\"\n"},
      {"deny regex", dir.Write("regex.yaml", BaseYAML("", "  commanddenyregexes: [\"(\"]\n")), {},
       "error: security enforcer: security: DenyRegexes: compile \"(\": missing ): (\n"},
      {"allow glob", dir.Write("glob.yaml", BaseYAML("", "  commandallowglobs: [\"[\"]\n")), {},
       "error: security enforcer: security: AllowGlobs[\"[\"]: syntax error in pattern\n"},
  };
  for (const Case& c : cases) {
    const Outcome daemon = Agent({"--config", c.path}, c.env);
    const Outcome check = Agent({"--config", c.path, "config", "check"}, c.env);
    EXPECT_EQ(daemon.status, 1) << c.name << ": " << daemon.err;
    EXPECT_EQ(check.status, 1) << c.name << ": " << check.err;
    EXPECT_EQ(check.err, daemon.err) << c.name;
    EXPECT_EQ(check.out, "") << c.name;
    if (c.want.ends_with("...")) {
      EXPECT_EQ(check.err.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << c.name << ": " << check.err;
    } else {
      EXPECT_EQ(check.err, c.want) << c.name;
    }
  }
}

const char kEverySecret[] = R"(nats:
  mode: external
  urls: ["nats://SECRET-URL-TOKEN@127.0.0.1:4222"]
  token: SECRET-NATS-TOKEN
  bootstrap:
    enabled: true
    psks:
      - {agentid: web-01, secret: 5ec2e75ec2e75ec2e75ec2e75ec2e75e, expiresat: "2030-01-01T00:00:00Z"}
agent:
  id: web-01
  bootstrappsk: SECRET-BOOTSTRAP-PSK
security:
  hmacsecret: 5ec2e70000000000000000000000000000000000000000000000000000000001
identity:
  encryption_key: "inline:SECRET-IDENTITY-KEY"
storage:
  driver: postgres
  dsn: "postgres://ombrix:SECRET-DB-PASSWORD@db:5432/ombrix"
secrets:
  enabled: true
  default_backend: vault
  backends:
    - {name: vault, type: vault, vault: {address: "https://vault:8200", auth_method: token, token: SECRET-VAULT-TOKEN}}
    - name: ldap
      type: vault
      vault: {address: "https://vault:8200", auth_method: ldap, ldap: {username: u, password: SECRET-LDAP-PASSWORD}}
    - name: approle
      type: vault
      vault: {address: "https://vault:8200", auth_method: approle, approle: {role_id: r, secret_id: SECRET-APPROLE-ID}}
    - {name: files, type: encrypted_file, file: {path: /var/lib/s, master_key: "inline:SECRET-MASTER-KEY"}}
gitops:
  webhook:
    enabled: true
    sources:
      github: {method: hmac, secret: SECRET-WEBHOOK}
)";

TEST(ConfigShowTest, PrintsNoSecretAndNamesTheOrigins) {
  TempDir dir;
  const std::string path = dir.Write("agent.yaml", kEverySecret);
  const Outcome r = Agent({"--config", path, "config", "show", "--origin"},
                      {{"OMBRIX_AGENT_ID", "web-02"}, {"OMBRIX_NATS_TOKEN", "SECRET-FROM-ENV"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("5ec2e7"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("# effective configuration: defaults, \"" + path + "\", OMBRIX_ environment; secrets masked\n",
                        0),
            0u);
  for (const char* line : {"\n  id: web-02  # OMBRIX_AGENT_ID\n", "\n  token: <masked>  # OMBRIX_NATS_TOKEN\n",
                           "\n  clustername: default  # default\n", "\n  bootstrappsk: <masked>  # file\n",
                           "\n  hmacsecret: <masked>  # file; fingerprint sha256:754d4fb2e4954df28b3969a270834e9e\n",
                           "\n  dsn: <masked>  # file\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
}

}  // namespace
}  // namespace ombrix::testing
