// A host bootstrapped safe from the start, through the built binaries: an
// operator's public key trusted for one principal (only requests that key
// signs run) and an NKey identity of its own on the broker, confined by the
// entry bootstrap tells the operator to add. Nothing on the host can sign a
// request, and the seed shows up nowhere but in its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/test_support.h"
#include "messages/ed25519.h"
#include "tests/integration/agent_process.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunBinary(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
  auto p = AgentProcess::StartBinary(binary, args, env);
  if (!p) return {};
  const auto status = p->Wait(120s);
  return {status.value_or(-1), p->out().Contents(), p->err().Contents()};
}

// The public key block of `ombrix-cmd keygen`'s output, as an operator
// would copy it into a file for the host.
std::string PublicKeyPEM(const std::string& keygen_out) {
  const size_t from = keygen_out.find("-----BEGIN PUBLIC KEY-----");
  const std::string end = "-----END PUBLIC KEY-----\n";
  const size_t to = keygen_out.find(end, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return keygen_out.substr(from, to + end.size() - from);
}

class BootstrapSafeHostTest : public ::testing::Test {
 protected:
  Ran Bootstrap(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all = {"bootstrap", "--non-interactive", "--mode", "demo", "--join",
                                    "nats://" + broker_.Address(), "--agent-id", "safe-01", "--cluster-name", "lab",
                                    "--config-path", config_, "--state-path", state_};
    all.insert(all.end(), args.begin(), args.end());
    return RunBinary(OMBRIX_AGENT_BINARY, all, env);
  }
  // The operator's key pair, made with ombrix-cmd; returns the private key file.
  std::string Keygen() {
    const std::string key_file = operator_dir_.path() + "/ops.key";
    const Ran made = RunBinary(OMBRIX_CMD_BINARY, {"keygen", "--out", key_file, "--principal", "ops"});
    EXPECT_EQ(made.status, 0) << made.err;
    public_pem_ = PublicKeyPEM(made.out);
    EXPECT_NE(public_pem_, "") << made.out;
    pub_file_ = dir_.Write("ops.pub", public_pem_);
    return key_file;
  }

  TempDir dir_, operator_dir_;
  LoopbackListener broker_{64};  // the validate and verify phases only probe it
  const std::string config_ = dir_.path() + "/etc/ombrix/agent.yaml";
  const std::string state_ = dir_.path() + "/var/bootstrap.json";
  const std::string seed_ = dir_.path() + "/etc/ombrix/agent.nk";
  std::string public_pem_, pub_file_;
};

// Each flag alone, from the command line or its variable: what is written,
// what config check says of it, and what is printed.
TEST_F(BootstrapSafeHostTest, EachFlagAloneFromTheCommandLineOrItsVariable) {
  Keygen();
  const auto key = messages::Ed25519PublicKey::Parse(public_pem_);
  ASSERT_TRUE(key);
  const std::string trusted_lines = "security:\n    defaultpolicy: allow\n    signedform: v2\n    trustedkeys:\n"
                                    "        - id: " + key->Fingerprint() + "\n          principals:\n"
                                    "              - ops\n          publickey: \"" + key->Base64() + "\"\n";
  const std::string identity_lines = "    nkeyseedfile: " + seed_ + "\n    clustername: lab\n    jetstream:\n"
                                     "        provision: false\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool trusted, identity;
  };
  const Case cases[] = {
      {"trusted key", {"--trusted-key", pub_file_, "--trusted-principal", "ops"}, {}, true, false},
      {"trusted key from the environment",
       {},
       {{"OMBRIX_BOOTSTRAP_TRUSTED_KEY", pub_file_}, {"OMBRIX_BOOTSTRAP_TRUSTED_PRINCIPAL", "ops"}},
       true,
       false},
      {"identity", {"--create-identity"}, {}, false, true},
      {"identity from the environment", {}, {{"OMBRIX_BOOTSTRAP_CREATE_IDENTITY", "1"}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() + "/etc");
    fs::remove_all(dir_.path() + "/var");
    const Ran r = Bootstrap(c.args, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = ReadAll(config_);
    EXPECT_EQ(file.find(trusted_lines) != std::string::npos, c.trusted) << file;
    EXPECT_EQ(file.find(identity_lines) != std::string::npos, c.identity) << file;
    EXPECT_EQ(file.find("hmacsecret"), std::string::npos) << file;
    // The open-policy warning is for a host that runs unsigned requests.
    EXPECT_EQ(r.err.find("set security.hmacsecret and security.defaultpolicy") == std::string::npos, c.trusted);
    const std::string state = ReadAll(state_);
    EXPECT_EQ(state.find("\"trusted_public_key\": \"" + key->Base64() + "\"") != std::string::npos, c.trusted);
    EXPECT_EQ(state.find("\"create_identity\": true") != std::string::npos, c.identity);

    // config check runs the daemon's start checks, the seed file's included.
    const Ran check = RunBinary(OMBRIX_AGENT_BINARY, {"--config", config_, "config", "check"});
    EXPECT_EQ(check.status, 0) << check.err;

    if (!c.identity) {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(seed_));
      continue;
    }
    EXPECT_EQ(Mode(seed_), 0600u);
    const Ran shown = RunBinary(OMBRIX_AGENT_BINARY, {"identity", "show", "--seed", seed_});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::string public_key = shown.out.substr(0, shown.out.find('\n'));
    EXPECT_EQ(r.out, "the agent's NKey public key: " + public_key +
                         "\nauthorize it on the broker with the entry this prints:\n"
                         "    ombrix-agent broker-permissions --cluster lab --agent-id safe-01 --nkey " +
                         public_key + "\n");
    // The seed is in its file only.
    const std::string seed = ReadAll(seed_);
    const std::string seed_text = seed.substr(0, seed.find('\n'));
    ASSERT_EQ(seed_text.rfind("SU", 0), 0u);
    for (const std::string* text : {&r.out, &r.err, &state, &file, &check.out, &check.err}) {
      EXPECT_EQ(text->find(seed_text), std::string::npos) << *text;
    }

    // A later run resumes nothing and makes no second identity; the public key
    // is printed again for whoever lost it.
    const Ran again = Bootstrap(c.args, c.env);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("bootstrap: already complete; nothing to do"), std::string::npos);
    EXPECT_EQ(again.out, r.out);
    EXPECT_EQ(ReadAll(seed_), seed);
  }
}

TEST_F(BootstrapSafeHostTest, InputErrorsLeaveNothingBehind) {
  Keygen();
  const std::string private_key = operator_dir_.path() + "/ops.key";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"--trusted-key", pub_file_},
       {},
       "error: --trusted-key requires --trusted-principal (or OMBRIX_BOOTSTRAP_TRUSTED_PRINCIPAL)\n"},
      {{},
       {{"OMBRIX_BOOTSTRAP_TRUSTED_PRINCIPAL", "ops"}},
       "error: --trusted-principal requires --trusted-key (or OMBRIX_BOOTSTRAP_TRUSTED_KEY)\n"},
      {{"--trusted-key", private_key, "--trusted-principal", "ops"},
       {},
       "error: --trusted-key: " + private_key +
           " holds a private key; give the operator's public key (keep the private key off the hosts)\n"},
      {{"--trusted-key", dir_.Write("junk.pub", "junk\n"), "--trusted-principal", "ops"},
       {},
       "error: --trusted-key: not an Ed25519 public key\n"},
      {{"--trusted-key", pub_file_, "--trusted-principal", "ops\nadmin"},
       {},
       "error: --non-interactive: trusted_principal: \"ops\\nadmin\" holds a control character\n"},
      {{},
       {{"OMBRIX_BOOTSTRAP_CREATE_IDENTITY", "yes"}},
       "error: OMBRIX_BOOTSTRAP_CREATE_IDENTITY: parsing \"yes\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Ran r = Bootstrap(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(state_));
    EXPECT_FALSE(fs::exists(config_));
    EXPECT_FALSE(fs::exists(seed_));
  }
}

// A seed file the agent could not use is found by the validate phase, before
// anything is written, and left as it is.
TEST_F(BootstrapSafeHostTest, AnUnusableSeedFailsTheValidatePhase) {
  fs::create_directories(dir_.path() + "/etc/ombrix");
  std::ofstream(seed_) << "not a seed\n";
  chmod(seed_.c_str(), 0600);
  const Ran r = Bootstrap({"--create-identity"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: bootstrap: validate: one or more checks failed\n"), std::string::npos) << r.err;
  EXPECT_NE(ReadAll(state_).find("\"name\": \"identity\",\n        \"ok\": false"), std::string::npos)
      << ReadAll(state_);
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_EQ(ReadAll(seed_), "not a seed\n");
}

// The whole way: ombrix-cmd keygen, bootstrap with the public key and an
// identity, the broker entry bootstrap printed, the daemon on that broker,
// and ombrix-cmd signing with the private key (no --key-id: the host trusts
// the key under its fingerprint). The host's files hold nothing that signs.
TEST_F(BootstrapSafeHostTest, KeygenThenBootstrapThenASignedCommandRuns) {
  const std::string key_file = Keygen();
  const Ran boot = Bootstrap({"--trusted-key", pub_file_, "--trusted-principal", "ops", "--create-identity"});
  ASSERT_EQ(boot.status, 0) << boot.err;

  // The broker's side: the entry of the printed command, and an operator identity.
  const std::string line = boot.out.substr(boot.out.find("ombrix-agent broker-permissions "));
  std::vector<std::string> args;
  std::istringstream words(line.substr(line.find(' ') + 1));
  for (std::string w; words >> w;) args.push_back(w);
  const Ran agent_entry = RunBinary(OMBRIX_AGENT_BINARY, args);
  ASSERT_EQ(agent_entry.status, 0) << agent_entry.err;
  const std::string ops_seed = operator_dir_.path() + "/ops.nk";
  const Ran ops_identity = RunBinary(OMBRIX_AGENT_BINARY, {"identity", "create", "--out", ops_seed});
  ASSERT_EQ(ops_identity.status, 0) << ops_identity.err;
  const Ran ops_entry = RunBinary(OMBRIX_AGENT_BINARY, {"broker-permissions", "--cluster", "lab", "--operator", "--nkey",
                                                  ops_identity.out.substr(0, ops_identity.out.find('\n'))});
  ASSERT_EQ(ops_entry.status, 0) << ops_entry.err;
  NatsServerOptions o;
  o.extra_args = {"-c", dir_.Write("broker.conf", "authorization {\n  users = [\n" + agent_entry.out +
                                                      ops_entry.out + "  ]\n}\n")};
  auto server = NatsServer::Start(o);
  ASSERT_TRUE(server.has_value()) << server.error().message();

  // The installed file, pointed at that broker.
  std::string running = ReadAll(config_);
  const std::string probed = "nats://" + broker_.Address();
  running.replace(running.find(probed), probed.size(), (*server)->url());
  const std::string running_file = dir_.Write("running.yaml", running);
  auto agent = AgentProcess::Start({"--config", running_file});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->out().WaitFor("agent: started", 1, 60s)) << agent->out().Contents() << agent->err().Contents();

  const std::vector<std::string> broker = {"--server", (*server)->url(), "--cluster", "lab", "--nkey", ops_seed,
                                           "--agent", "safe-01"};
  auto cmd = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = broker;
    all.insert(all.end(), extra.begin(), extra.end());
    return RunBinary(OMBRIX_CMD_BINARY, all);
  };
  const Ran signed_run = cmd({"--key-file", key_file, "--principal", "ops", "--", "echo", "safe"});
  EXPECT_EQ(signed_run.status, 0) << signed_run.err;
  EXPECT_EQ(signed_run.out, "safe\n");
  // Nothing else runs: not unsigned, not as another principal.
  const Ran unsigned_run = cmd({"--principal", "ops", "--", "echo", "x"});
  EXPECT_EQ(unsigned_run.status, 125);
  EXPECT_EQ(unsigned_run.err, "ombrix-cmd: rejected: security: signed form v2 required\n");
  const Ran as_admin = cmd({"--key-file", key_file, "--principal", "admin", "--", "echo", "x"});
  EXPECT_EQ(as_admin.status, 125);
  EXPECT_EQ(as_admin.err, "ombrix-cmd: rejected: security: key not trusted for this principal\n");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), std::optional<int>(0));

  // No secret that can sign a request, and no seed, in the host's files.
  const std::string seed = ReadAll(seed_);
  const std::string seed_text = seed.substr(0, seed.find('\n'));
  const std::string private_key = ReadAll(key_file);
  const std::string private_body = private_key.substr(private_key.find('\n') + 1, 40);
  for (const std::string& path : {config_, state_}) {
    const std::string text = ReadAll(path);
    EXPECT_EQ(text.find("PRIVATE"), std::string::npos) << path;
    EXPECT_EQ(text.find(private_body), std::string::npos) << path;
    EXPECT_EQ(text.find("hmacsecret"), std::string::npos) << path;
    EXPECT_EQ(text.find(seed_text), std::string::npos) << path;
  }
  EXPECT_EQ(agent->out().Contents().find(seed_text), std::string::npos);
}

}  // namespace
}  // namespace ombrix::testing
