#include "bootstrap/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/gotext.h"
#include "config/config.h"
#include "identity/seed_file.h"
#include "platform/test_tree.h"
#include "tests/support/log_capture.h"

namespace ombrix::bootstrap {
namespace {

using platform::TestTree;

constexpr std::string_view kTenLines =
    "mode: development\n"
    "agent:\n"
    "    id: node-1\n"
    "nats:\n"
    "    mode: external\n"
    "    urls:\n"
    "        - nats://server:4222\n"
    "    clustername: default\n"
    "security:\n"
    "    defaultpolicy: allow\n";

Configuration Demo(const std::string& path = "/etc/ombrix/agent.yaml") {
  Configuration c;
  c.Mode = "demo";
  c.ClusterName = "default";
  c.AgentID = "node-1";
  c.JoinURL = "nats://server:4222";
  c.ConfigPath = path;
  return c;
}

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

// Sets the umask for one test and restores it.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(umask(m)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(RenderTest, TheTenLines) {
  EXPECT_EQ(renderAgentConfig(Demo()).value(), kTenLines);
  Configuration c = Demo();
  c.JoinURL.clear();
  EXPECT_EQ(renderAgentConfig(c).value(),
            "mode: development\nagent:\n    id: node-1\nnats:\n    mode: external\n    clustername: default\n"
            "security:\n    defaultpolicy: allow\n");
  // Nothing else of the bootstrap configuration is rendered.
  c = Demo();
  c.Mode = "production";
  c.NodeRole = "db";
  c.JoinToken = "secret";
  c.GenerateCerts = true;
  c.DryRun = true;
  EXPECT_EQ(renderAgentConfig(c).value(), kTenLines);

  c = Demo();
  c.AgentID = "node-\xff";
  EXPECT_EQ(renderAgentConfig(c).error().message(), "agent id \"node-\\xff\" is not valid UTF-8");
}

TEST(RenderTest, ValuesReadBackAsTheSameStrings) {
  TestTree tree;
  // clang-format off
  const std::string values[] = {
      "123", "-1", "+1", "0x1F", "0o17", "1e3", ".5", ".inf", ".nan", "12:30", "true", "False", "yes", "NO",
      "on", "Off", "y", "n", "null", "~", "", " lead", "trail ", "a: b", "a:", "#c", "a #c", "'q'", "\"dq\"",
      "- x", "? k", "[x]", "{y}", "*a", "&b", "!t", "|", ">", "%p", "@at", "`bt", ",c", "tab\there",
      "line\nbreak", "cr\rx", "nul\x01", "del\x7f", "back\\slash", "n\xc5\x93ud", "sep\xe2\x80\xa8x",
      "bom\xef\xbb\xbf", "---", "...", "<<", "=", "node-1", "_x", "/p", "a,b", "\xc3\xbc"};
  // clang-format on
  for (const std::string& v : values) {
    Configuration c = Demo(tree.Path("agent.yaml"));
    c.AgentID = v;
    c.ClusterName = "c-" + v;
    const std::string text = renderAgentConfig(c).value();
    tree.Write("agent.yaml", text);
    auto loaded = config::Load(tree.Path("agent.yaml"));
    ASSERT_TRUE(loaded) << Quote(v) << ": " << loaded.error().message() << "\n" << text;
    EXPECT_EQ(loaded->Agent.ID, v) << text;
    EXPECT_EQ(loaded->NATS.ClusterName, "c-" + v) << text;
  }
  EXPECT_EQ(yamlScalar("123"), "\"123\"");  // a numeric id stays a string
  EXPECT_EQ(yamlScalar("nats://server:4222"), "nats://server:4222");
}

// An operator key and an identity add their lines in the layout of the
// others; the file loads back as the agent reads it.
TEST(RenderTest, TheTrustedKeyAndTheIdentity) {
  TestTree tree;
  Configuration c = Demo(tree.Path("etc/agent.yaml"));
  c.TrustedKeyFile = "/root/ops.pub";
  c.TrustedKeyID = "sha256:0123456789abcdef0123456789abcdef";
  c.TrustedPublicKey = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
  c.TrustedPrincipal = "ops";
  c.CreateIdentity = true;
  const std::string text = renderAgentConfig(c).value();
  EXPECT_EQ(text,
            "mode: development\n"
            "agent:\n"
            "    id: node-1\n"
            "nats:\n"
            "    mode: external\n"
            "    urls:\n"
            "        - nats://server:4222\n"
            "    nkeyseedfile: " + tree.Path("etc/agent.nk") + "\n"
            "    clustername: default\n"
            "    jetstream:\n"
            "        provision: false\n"
            "security:\n"
            "    defaultpolicy: allow\n"
            "    signedform: v2\n"
            "    trustedkeys:\n"
            "        - id: sha256:0123456789abcdef0123456789abcdef\n"
            "          principals:\n"
            "              - ops\n"
            "          publickey: \"MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\"\n");
  tree.Write("etc/agent.yaml", text);
  auto loaded = config::Load(tree.Path("etc/agent.yaml"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->NATS.NKeySeedFile, tree.Path("etc/agent.nk"));
  EXPECT_FALSE(loaded->NATS.JetStream.Provision);
  EXPECT_EQ(loaded->Security.SignedForm, "v2");
  EXPECT_EQ(loaded->Security.HMACSecret, "");
  ASSERT_EQ(loaded->Security.TrustedKeys.size(), 1u);
  EXPECT_EQ(loaded->Security.TrustedKeys[0],
            (config::TrustedKeyConfig{c.TrustedKeyID, {"ops"}, c.TrustedPublicKey, ""}));

  // Each alone, and a principal that must be quoted to read back.
  Configuration key_only = Demo();
  key_only.TrustedKeyID = c.TrustedKeyID;
  key_only.TrustedPublicKey = c.TrustedPublicKey;
  key_only.TrustedPrincipal = "true";
  EXPECT_EQ(renderAgentConfig(key_only).value(),
            std::string(kTenLines) + "    signedform: v2\n    trustedkeys:\n        - id: " + c.TrustedKeyID +
                "\n          principals:\n              - \"true\"\n          publickey: \"" + c.TrustedPublicKey +
                "\"\n");
  Configuration identity_only = Demo();
  identity_only.CreateIdentity = true;
  EXPECT_EQ(renderAgentConfig(identity_only).value(),
            "mode: development\nagent:\n    id: node-1\nnats:\n    mode: external\n    urls:\n"
            "        - nats://server:4222\n    nkeyseedfile: /etc/ombrix/agent.nk\n    clustername: default\n"
            "    jetstream:\n        provision: false\nsecurity:\n    defaultpolicy: allow\n");
  key_only.TrustedPrincipal = "ops\xff";
  EXPECT_EQ(renderAgentConfig(key_only).error().message(), "trusted principal \"ops\\xff\" is not valid UTF-8");
}

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() : umask_(022) { std::tie(log_, logs_) = testing::CapturingLogger(); }
  Result<std::optional<InstallResult>> Install(const Configuration& c) {
    return NewDefaultInstaller(log_)->Install(Context(), c);
  }

  Umask umask_;
  TestTree tree_;
  logging::LoggerPtr log_;
  std::shared_ptr<testing::LogCapture> logs_;
};

TEST_F(InstallerTest, CreatedThenNoOpThenUpdated) {
  const std::string path = tree_.Path("etc/ombrix/agent.yaml");
  auto r = Install(Demo(path));
  ASSERT_TRUE(r && *r) << r.error().message();
  EXPECT_EQ((*r)->ConfigPath, path);
  EXPECT_EQ((*r)->BytesWritten, static_cast<int64_t>(kTenLines.size()));
  EXPECT_TRUE((*r)->Created);
  EXPECT_FALSE((*r)->Updated);
  EXPECT_EQ(ReadAll(path), kTenLines);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Mode(tree_.Path("etc/ombrix")), 0750u);
  EXPECT_EQ(logs_->Count("bootstrap: Install wrote config"), 1);
  // The operator hears what the installed policy allows and how to close it.
  EXPECT_EQ(logs_->Count("\"level\":\"WARN\""), 1);
  EXPECT_EQ(logs_->Count("security.hmacsecret and security.defaultpolicy"), 1);

  // Same rendering (role and token are not rendered): nothing is touched.
  chmod(path.c_str(), 0604);
  struct stat before {};
  stat(path.c_str(), &before);
  Configuration same = Demo(path);
  same.NodeRole = "db";
  same.JoinToken = "tok";
  r = Install(same);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->Created);
  EXPECT_FALSE((*r)->Updated);
  EXPECT_EQ((*r)->BytesWritten, static_cast<int64_t>(kTenLines.size()));
  struct stat after {};
  stat(path.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Mode(path), 0604u);
  EXPECT_EQ(logs_->Count("bootstrap: Install (no-op; config converged)"), 1);

  // A changed cluster name rewrites the file, which takes the new mode.
  chmod(path.c_str(), 0600);
  Configuration other = Demo(path);
  other.ClusterName = "prod";
  r = Install(other);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->Created);
  EXPECT_TRUE((*r)->Updated);
  EXPECT_NE(ReadAll(path).find("    clustername: prod\n"), std::string::npos);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree_.Path("etc/ombrix")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(InstallerTest, DryRunTouchesNothing) {
  Configuration c = Demo(tree_.Path("etc/ombrix/agent.yaml"));
  c.DryRun = true;
  auto r = Install(c);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->ConfigPath, c.ConfigPath);
  EXPECT_EQ((*r)->BytesWritten, 0);
  EXPECT_FALSE((*r)->Created || (*r)->Updated);
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("etc")));
  EXPECT_EQ(logs_->Count("bootstrap: Install (dry run \xe2\x80\x94 no side effects)"), 1);
  EXPECT_EQ(logs_->Count("\"mode\":\"demo\""), 1);
  EXPECT_EQ(logs_->Count("\"level\":\"WARN\""), 0);
}

TEST_F(InstallerTest, Failures) {
  tree_.MakeDir("dir.yaml");
  EXPECT_EQ(Install(Demo(tree_.Path("dir.yaml"))).error().message(),
            "bootstrap: read existing config \"" + tree_.Path("dir.yaml") + "\": open " + tree_.Path("dir.yaml") +
                ": not a regular file");
  // A named pipe is refused at once rather than read, and left as it is.
  ASSERT_EQ(mkfifo(tree_.Path("pipe.yaml").c_str(), 0600), 0);
  EXPECT_EQ(Install(Demo(tree_.Path("pipe.yaml"))).error().message(),
            "bootstrap: read existing config \"" + tree_.Path("pipe.yaml") + "\": open " + tree_.Path("pipe.yaml") +
                ": not a regular file");
  struct stat st {};
  ASSERT_EQ(stat(tree_.Path("pipe.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Install(Demo("")).error().message(), "bootstrap: Install: ConfigPath is empty");

  tree_.Write("file", "x");
  EXPECT_EQ(Install(Demo(tree_.Path("file/sub/agent.yaml"))).error().message(),
            "bootstrap: read existing config \"" + tree_.Path("file/sub/agent.yaml") + "\": stat " +
                tree_.Path("file/sub/agent.yaml") + ": Not a directory");
  const Error mkdir_err = atomicWriteFile(tree_.Path("file/sub/agent.yaml"), "x", 0640);
  EXPECT_EQ(mkdir_err.message(),
            "mkdir \"" + tree_.Path("file/sub") + "\": mkdir " + tree_.Path("file") + ": Not a directory");
  EXPECT_EQ(logs_->Count("\"level\":\"WARN\""), 0);
}

// The identity is made once, before the file that names it; a resumed run
// keeps it. Only its public key reaches the log.
TEST_F(InstallerTest, TheIdentityIsMadeOnceAndOnlyItsPublicKeyIsLogged) {
  Configuration c = Demo(tree_.Path("etc/ombrix/agent.yaml"));
  c.CreateIdentity = true;
  auto r = Install(c);
  ASSERT_TRUE(r && *r) << r.error().message();
  const std::string seed_file = tree_.Path("etc/ombrix/agent.nk");
  EXPECT_EQ(Mode(seed_file), 0600u);
  EXPECT_EQ(Mode(tree_.Path("etc/ombrix")), 0750u);
  const std::string seed = ReadAll(seed_file);
  ASSERT_EQ(seed.rfind("SU", 0), 0u) << "a user seed";
  const std::string public_key = identity::SeedFilePublicKey(seed_file).value();
  EXPECT_EQ(logs_->Count("\"msg\":\"bootstrap: Install created the agent's NKey identity\",\"seed_file\":\"" +
                         seed_file + "\",\"public_key\":\"" + public_key + "\""),
            1)
      << logs_->Contents();

  // The file is written afresh: the seed is kept, not replaced.
  std::filesystem::remove(c.ConfigPath);
  r = Install(c);
  ASSERT_TRUE(r && *r) << r.error().message();
  EXPECT_TRUE((*r)->Created);
  EXPECT_EQ(ReadAll(seed_file), seed);
  EXPECT_EQ(logs_->Count("bootstrap: Install kept the agent's NKey identity"), 1);
  EXPECT_EQ(logs_->Contents().find(seed.substr(0, 20)), std::string::npos);

  // A seed other users may read is refused, and no file is written.
  std::filesystem::remove(c.ConfigPath);
  chmod(seed_file.c_str(), 0644);
  r = Install(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bootstrap: identity \"" + seed_file +
                                     "\": mode 0644 lets other users at it; chmod 600 it");
  EXPECT_FALSE(std::filesystem::exists(c.ConfigPath));
}

// With a trusted operator key nothing runs unsigned: no open-policy warning.
TEST_F(InstallerTest, ATrustedKeyLeavesNoOpenPolicyToWarnAbout) {
  Configuration c = Demo(tree_.Path("agent.yaml"));
  c.TrustedKeyID = "sha256:0123456789abcdef0123456789abcdef";
  c.TrustedPublicKey = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=";
  c.TrustedPrincipal = "ops";
  auto r = Install(c);
  ASSERT_TRUE(r && *r) << r.error().message();
  EXPECT_EQ(logs_->Count("bootstrap: Install wrote config"), 1);
  EXPECT_EQ(logs_->Count("\"level\":\"WARN\""), 0) << logs_->Contents();
  EXPECT_NE(ReadAll(c.ConfigPath).find("    signedform: v2\n"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::bootstrap
