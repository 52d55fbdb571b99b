#include "bootstrap/checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bootstrap/installer.h"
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

TEST(ChecksTest, ConfigPath) {
  TestTree tree;
  tree.Write("file", "x");
  tree.MakeDir("etc");
  const std::pair<std::string, Check> cases[] = {
      {tree.Path("etc/agent.yaml"), {"config_path", true, ""}},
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
  ASSERT_EQ((*r)->Checks.size(), 2u);
  EXPECT_EQ((*r)->Checks[0].Name, "configuration");
  EXPECT_EQ((*r)->Checks[1].Name, "config_path");
  EXPECT_TRUE((*r)->AllOK());

  // A bad configuration still gets its other checks.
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
  EXPECT_EQ(checkConfigFile(Config("", "")).Detail, "config_path is empty");
  auto one = verifier->Verify(Context(), Config("", path));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Checks.size(), 1u);
}

}  // namespace
}  // namespace ombrix::bootstrap
