#include "bootstrap/checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "bootstrap/installer.h"
#include "identity/seed_file.h"
#include "platform/test_tree.h"
#include "tests/support/loopback_listener.h"

namespace ombrix::bootstrap {
namespace {

using platform::TestTree;
using ombrix::testing::LoopbackListener;

// A listening socket on 127.0.0.1 that stands in for the broker.
class Listener : public LoopbackListener {
 public:
  Listener() : LoopbackListener(8) {}

  // True when a client connected and has closed its end again.
  bool AcceptedAndClosed() {
    pollfd p{fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    const int c = accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    pollfd q{c, POLLIN, 0};
    char byte;
    const bool closed = poll(&q, 1, 10000) == 1 && read(c, &byte, 1) == 0;
    close(c);
    return closed;
  }
};

Configuration Config(const std::string& join, const std::string& path) {
  Configuration c;
  c.Mode = "demo";
  c.ClusterName = "default";
  c.AgentID = "node-1";
  c.JoinURL = join;
  c.ConfigPath = path;
  return c;
}

TEST(ChecksTest, JoinURL) {
  Listener live;
  EXPECT_EQ(checkJoinURL(Context(), "nats://" + live.Address()).Detail, "");
  EXPECT_TRUE(checkJoinURL(Context(), "nats://" + live.Address()).OK);
  EXPECT_TRUE(live.AcceptedAndClosed());
  // A name is resolved; every address is tried.
  EXPECT_TRUE(checkJoinURL(Context(), "nats://localhost:" + std::to_string(live.port())).OK);

  Listener gone;
  const std::string refused = gone.Address();
  gone.Close();
  const std::pair<std::string, std::string> failures[] = {
      {"nats://" + refused, "dial \"" + refused + "\": dial tcp " + refused + ": connect: Connection refused"},
      {"nats://127.0.0.1", "dial \"127.0.0.1\": dial tcp: address 127.0.0.1: missing port in address"},
      {"server:4222", "join_url \"server:4222\" has no host"},
      {"nats:///path-only", "join_url \"nats:///path-only\" has no host"},
      {"nats://[::1", "parse \"nats://[::1\": missing ']' in host"},
  };
  for (const auto& [url, detail] : failures) {
    const Check c = checkJoinURL(Context(), url);
    EXPECT_EQ(c.Name, "join_url");
    EXPECT_FALSE(c.OK) << url;
    EXPECT_EQ(c.Detail, detail);
  }

  // An ended context stops the probe at once.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  const Check c = checkJoinURL(ctx, "nats://" + live.Address());
  EXPECT_FALSE(c.OK);
  EXPECT_NE(c.Detail.find("operation was canceled"), std::string::npos) << c.Detail;
}

TEST(ChecksTest, JoinURLDetailsHideTheSecret) {
  EXPECT_EQ(checkJoinURL(Context(), "nats://alice:S3cretPw@[::1").Detail,
            "parse \"nats://alice:***@[::1\": missing ']' in host");
  EXPECT_EQ(checkJoinURL(Context(), "nats://tok3n@").Detail, "join_url \"nats://***@\" has no host");
  EXPECT_EQ(checkJoinURLReachable(Context(), "nats://alice:S3cretPw@").Detail,
            "invalid join_url \"nats://alice:***@\"");
}

TEST(ChecksTest, ConfigPath) {
  TestTree tree;
  tree.Write("file", "x");
  tree.MakeDir("etc");
  tree.Write("etc/existing.yaml", "x");
  tree.MakeDir("etc/dir.yaml");
  ASSERT_EQ(mkfifo(tree.Path("etc/pipe.yaml").c_str(), 0600), 0);
  const std::pair<std::string, Check> cases[] = {
      {tree.Path("etc/agent.yaml"), {"config_path", true, ""}},
      {tree.Path("etc/existing.yaml"), {"config_path", true, ""}},
      // Install would block reading a pipe, and would replace either.
      {tree.Path("etc/pipe.yaml"),
       {"config_path", false, "\"" + tree.Path("etc/pipe.yaml") + "\" exists but is not a regular file"}},
      {tree.Path("etc/dir.yaml"),
       {"config_path", false, "\"" + tree.Path("etc/dir.yaml") + "\" exists but is not a regular file"}},
      {tree.Path("new/agent.yaml"), {"config_path", true, "parent dir absent; will be created at Install"}},
      {tree.Path("file/agent.yaml"),
       {"config_path", false, "\"" + tree.Path("file") + "\" exists but is not a directory"}},
      {tree.Path("file/sub/agent.yaml"),
       {"config_path", false,
        "stat \"" + tree.Path("file/sub") + "\": stat " + tree.Path("file/sub") + ": Not a directory"}},
      {"", {"config_path", false, "config_path is empty"}},
  };
  for (const auto& [path, want] : cases) {
    const Check got = checkConfigPath(path);
    EXPECT_EQ(got.OK, want.OK) << path;
    EXPECT_EQ(got.Detail, want.Detail) << path;
  }
}

TEST(ChecksTest, ValidatorRunsEveryCheck) {
  TestTree tree;
  auto validator = NewDefaultValidator(nullptr);
  Configuration c = Config("", tree.Path("agent.yaml"));
  auto r = validator->Validate(Context(), c);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->Checks.size(), 3u);
  EXPECT_EQ((*r)->Checks[0].Name, "configuration");
  EXPECT_EQ((*r)->Checks[1].Name, "agent_config");
  EXPECT_EQ((*r)->Checks[2].Name, "config_path");
  // Without a join URL the written file would name no broker.
  EXPECT_EQ((*r)->Checks[1].Detail, "validate: nats: urls/endpoints: at least one must be set when mode=external");
  EXPECT_FALSE((*r)->AllOK());

  // A bad configuration still gets its other checks; the agent configuration
  // is judged only once the bootstrap configuration is complete.
  c.AgentID.clear();
  c.JoinURL = "server:4222";
  r = validator->Validate(Context(), c);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->Checks.size(), 3u);
  EXPECT_EQ((*r)->Checks[0].Detail, "agent_id: must not be empty");
  EXPECT_EQ((*r)->Checks[1].Name, "join_url");
  EXPECT_EQ((*r)->Checks[2].Name, "config_path");
  EXPECT_FALSE((*r)->AllOK());
}

// The file the installer would write must pass the daemon's own checks: a
// bootstrap that ends "done" leaves a host whose daemon starts.
TEST(ChecksTest, AgentConfigIsJudgedAsTheDaemonWouldJudgeIt) {
  struct Case {
    void (*edit)(Configuration&);
    std::string detail;  // empty: passes
  };
  const std::string token_rule = " must be one subject token (ASCII letters, digits and punctuation other than '.', "
                                 "'*' and '>')";
  const Case cases[] = {
      {[](Configuration&) {}, ""},
      {[](Configuration& c) { c.AgentID = "web.01"; }, "agent: agent id \"web.01\"" + token_rule},
      {[](Configuration& c) { c.AgentID = "w\u00e9b-01"; }, "agent: agent id \"w\u00e9b-01\"" + token_rule},
      {[](Configuration& c) { c.AgentID = " node-1"; }, "agent: agent id \" node-1\"" + token_rule},
      {[](Configuration& c) { c.ClusterName = "lab.east"; }, "nats: cluster name \"lab.east\"" + token_rule},
      {[](Configuration& c) { c.ClusterName = "a>b"; }, "nats: cluster name \"a>b\"" + token_rule},
      // The broker URL rule of the configuration, its secret hidden.
      {[](Configuration& c) { c.JoinURL = "nats://alice:S3cretPw@broker:4222"; },
       "validate: nats: urls[0]: unbracketed IPv6 address \"nats://alice:***@broker:4222\" (use nats://[::1]:port "
       "\xe2\x80\x94 see PROJECT-DETAILS \xc2\xa7" "4.2)"},
      {[](Configuration& c) { c.AgentID = "\xff"; }, "agent id \"\\xff\" is not valid UTF-8"},
  };
  for (const Case& tc : cases) {
    Configuration c = Config("nats://broker:4222", "/etc/ombrix/agent.yaml");
    tc.edit(c);
    const Check got = checkAgentConfig(c);
    EXPECT_EQ(got.Name, "agent_config");
    EXPECT_EQ(got.OK, tc.detail.empty()) << got.Detail;
    EXPECT_EQ(got.Detail, tc.detail);
  }
}

// The start check given to the validator judges the file the installer
// would write, trusted key and identity included.
TEST(ChecksTest, AgentConfigGoesThroughTheGivenStartCheck) {
  TestTree tree;
  Configuration c = Config("nats://broker:4222", tree.Path("etc/agent.yaml"));
  c.TrustedKeyID = "sha256:0123456789abcdef0123456789abcdef";
  c.TrustedPublicKey = "not a key";
  c.TrustedPrincipal = "ops";
  c.CreateIdentity = true;
  std::optional<config::Config> seen;
  const StartCheck check = [&seen](const config::Config& cfg) {
    seen = cfg;
    return cfg.Security.TrustedKeys.size() == 1 ? Error::New("security: refused") : Error();
  };
  const Check got = checkAgentConfig(c, check);
  EXPECT_FALSE(got.OK);
  EXPECT_EQ(got.Detail, "security: refused");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Security.SignedForm, "v2");
  EXPECT_EQ(seen->NATS.NKeySeedFile, tree.Path("etc/agent.nk"));
  // The seed is made at Install: the check reads no file the configuration names.
  EXPECT_FALSE(std::filesystem::exists(tree.Path("etc")));

  auto validator = NewDefaultValidator(nullptr, check);
  auto r = validator->Validate(Context(), c);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->Checks.size(), 5u);
  EXPECT_EQ((*r)->Checks[1].Detail, "security: refused");
  EXPECT_EQ((*r)->Checks[4].Name, "identity");
}

TEST(ChecksTest, IdentityIsAbsentOrAUsableSeed) {
  TestTree tree;
  Configuration c = Config("", tree.Path("etc/agent.yaml"));
  c.CreateIdentity = true;
  Check got = checkIdentity(c);
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.Detail, "seed file absent; will be created at Install");

  const std::string seed = tree.Path("etc/agent.nk");
  const std::string public_key = identity::CreateSeedFile(seed).value();
  got = checkIdentity(c);
  EXPECT_TRUE(got.OK);
  EXPECT_EQ(got.Detail, "keeping the seed file there, public key " + public_key);

  chmod(seed.c_str(), 0604);
  got = checkIdentity(c);
  EXPECT_FALSE(got.OK);
  EXPECT_EQ(got.Detail, "\"" + seed + "\": mode 0604 lets other users at it; chmod 600 it");
  std::filesystem::remove(seed);
  tree.MakeDir("etc/agent.nk");
  EXPECT_EQ(checkIdentity(c).Detail, "\"" + seed + "\": not a regular file");
}

TEST(ChecksTest, VerifierLoadsTheWrittenFileWithTheRealLoader) {
  TestTree tree;
  Listener live;
  const std::string path = tree.Path("etc/agent.yaml");
  const Configuration c = Config("nats://" + live.Address(), path);
  auto verifier = NewDefaultVerifier(nullptr);

  auto r = verifier->Verify(Context(), c);
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->Checks.size(), 2u);
  EXPECT_FALSE((*r)->Checks[0].OK);
  EXPECT_EQ((*r)->Checks[0].Detail, "config file \"" + path + "\" does not exist after Install");
  EXPECT_TRUE((*r)->Checks[1].OK);
  EXPECT_EQ((*r)->Checks[1].Name, "join_url_reachable");

  tree.Write("etc/agent.yaml", renderAgentConfig(c).value());
  r = verifier->Verify(Context(), c);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->AllOK()) << (*r)->Checks[0].Detail;

  // The loader's environment overlay applies to the bootstrap process too.
  setenv("OMBRIX_LOGGING_LEVEL", "loud", 1);
  const Check bad = checkConfigFile(c);
  unsetenv("OMBRIX_LOGGING_LEVEL");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Detail.rfind("parse config \"" + path + "\": validate: ", 0), 0u) << bad.Detail;

  EXPECT_EQ(checkJoinURLReachable(Context(), "server:4222").Detail, "invalid join_url \"server:4222\"");
  // The loader is not handed a pipe, which it would block on.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(checkConfigFile(c).Detail, "config file \"" + path + "\" is not a regular file");
  EXPECT_EQ(checkConfigFile(Config("", "")).Detail, "config_path is empty");
  auto one = verifier->Verify(Context(), Config("", path));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Checks.size(), 1u);
}

}  // namespace
}  // namespace ombrix::bootstrap
