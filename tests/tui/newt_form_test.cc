// The newt adapter on a real terminal: the wizard run by a driver program in
// tmux, typed into and read back from the screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/tui/tmux.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class NewtFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ombrix-tui-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    tmux_.reset();
    fs::remove_all(dir_);
  }

  // The driver under a shell that reports its exit status and then the
  // terminal's line settings, to show the terminal was restored.
  void Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("LANG", "C.UTF-8");
    env.emplace("LC_ALL", "");
    // tmux sets TERM in the pane itself; another one is given to the driver alone.
    std::vector<std::string> driver = {WIZARD_DRIVER};
    if (auto term = env.find("TERM"); term != env.end()) {
      driver = {"env", "TERM=" + term->second, WIZARD_DRIVER};
      env.erase(term);
    }
    std::vector<std::string> cmd = {
        "sh", "-c",
        "\"$0\" \"$@\"; echo \"exit=$?\"; stty -a | tr ' ;' '\\n\\n' | grep -E '^-?(icanon|echo|isig)$' | "
        "tr '\\n' ' '; echo; sleep 600"};
    cmd.insert(cmd.end(), driver.begin(), driver.end());
    cmd.insert(cmd.end(), {"--out", out(), "--pid-file", (dir_ / "pid").string()});
    cmd.insert(cmd.end(), args.begin(), args.end());
    tmux_ = TmuxSession::Start(cmd, env);
    ASSERT_NE(tmux_, nullptr) << "tmux did not start";
  }
  std::string out() const { return (dir_ / "answers").string(); }
  bool See(std::string_view text) {
    const bool seen = tmux_->WaitFor(text);
    EXPECT_TRUE(seen) << "waiting for \"" << text << "\", screen:\n" << tmux_->last_screen();
    return seen;
  }
  void ExpectRestoredAfter(std::string_view exit_line) {
    See(exit_line);
    See("isig icanon echo");
  }
  void Erase(int n) {
    std::vector<std::string> keys(static_cast<size_t>(n), "BSpace");
    tmux_->Keys(keys);
  }

  fs::path dir_;
  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(NewtFormTest, TheFirstTwoPagesFitAnd80x24AndShowTheKeys) {
  Start({"--agent-id", "node-1"});
  See("OS: linux   Distro: debian");
  const std::string first = tmux_->last_screen();
  EXPECT_NE(first.find("Ombrix agent bootstrap"), std::string::npos);
  EXPECT_NE(first.find("Kernel: 6.1.0-test   Arch: amd64"), std::string::npos);
  EXPECT_NE(first.find("Init: systemd   Package mgr: apt"), std::string::npos);
  EXPECT_NE(first.find("(*) demo (recommended for v1.0)"), std::string::npos);
  EXPECT_NE(first.find("Up/Down: choose   Tab/Enter: next   Shift-Tab: back   Esc/Ctrl-C: abort"), std::string::npos);
  if (const char* keep = std::getenv("OMBRIX_TUI_SCREENS")) std::ofstream(fs::path(keep) / "page1.txt") << first;
  tmux_->Keys({"Enter"});
  See("Cluster identity");
  // An empty cluster name default leaves the field empty with its placeholder.
  See("e.g. default");
  const std::string second = tmux_->last_screen();
  EXPECT_NE(second.find("node-1___"), std::string::npos) << second;
  EXPECT_NE(second.find("Tab/Enter/Down: next   Shift-Tab/Up: back   Esc/Ctrl-C: abort"), std::string::npos);
  if (const char* keep = std::getenv("OMBRIX_TUI_SCREENS")) std::ofstream(fs::path(keep) / "page2.txt") << second;
}

TEST_F(NewtFormTest, ChecksOnLeavingMasksTheTokenAndSubmitsOnlyOnYes) {
  Start({"--agent-id", "node-1"});
  See("OS: linux");
  tmux_->Keys({"Enter"});
  See("page 2 of 7");
  tmux_->Keys({"Tab"});  // leaving the empty cluster name
  See("! cluster name is required");
  EXPECT_NE(tmux_->last_screen().find("page 2 of 7"), std::string::npos);
  // What the daemon would refuse is refused here, at the field.
  tmux_->Type("lab.east");
  tmux_->Keys({"Tab"});
  See("! cluster name \"lab.east\" must be one subject token (ASCII letters,");
  See("digits and punctuation other than '.', '*' and '>')");
  EXPECT_NE(tmux_->last_screen().find("page 2 of 7"), std::string::npos);
  Erase(10);
  tmux_->Type("prod-east");
  tmux_->Keys({"Tab"});
  See("Cluster name");
  tmux_->WaitGone("! cluster name");
  Erase(10);
  tmux_->Type("web.01");
  tmux_->Keys({"Tab"});
  See("! agent id \"web.01\" must be one subject token");
  EXPECT_NE(tmux_->last_screen().find("page 2 of 7"), std::string::npos);
  Erase(10);
  tmux_->Type("node-1");
  tmux_->Keys({"Down"});
  See("page 3 of 7");
  tmux_->Keys({"Enter"});  // node role kept
  See("page 4 of 7");
  Erase(30);
  tmux_->Type("nats://::1:4222");
  tmux_->Keys({"Tab"});
  See("! ipv6 hosts must be bracketed: nats://[::1]:4222");
  Erase(30);
  tmux_->Type("nats://[::1]:4222");
  tmux_->Keys({"Tab"});
  tmux_->WaitGone("! ipv6");
  tmux_->Type("s3cr3t");
  See("******_");
  EXPECT_EQ(tmux_->last_screen().find("s3cr3t"), std::string::npos);
  tmux_->Keys({"Tab"});
  See("page 5 of 7");
  const std::string path = (dir_ / "etc" / "agent.yaml").string();
  Erase(40);
  tmux_->Type(path);
  tmux_->Keys({"Tab"});
  See("<(*) No>");
  tmux_->Keys({"Right"});
  See("<(*) Yes>");
  tmux_->Keys({"Tab"});
  See("page 6 of 7");  // no operator key, the principal kept, no identity
  tmux_->Press({"Tab", "Tab", "Tab"});
  See("page 7 of 7");
  See("<(*) No — abort>");
  // The answers stand above the question, the token only as set, all
  // within the 80x24 screen with the keys still shown below.
  const std::string confirm = tmux_->last_screen();
  const std::vector<std::string> lines = {"Configuration to apply", "Mode:         demo", "Cluster:      prod-east",
                                          "Agent ID:     node-1",   "Node role:    worker",
                                          "Join URL:     nats://[::1]:4222",      "Join token:   set",
                                          "Config path:  " + path,  "Dry run:      yes",
                                          "Trusted key:  none",     "Principal:    ops",
                                          "Identity:     no",
                                          "Apply this configuration?",            "Shift-Tab: back   Esc/Ctrl-C: abort"};
  for (const std::string& line : lines) {
    EXPECT_NE(confirm.find(line), std::string::npos) << line << " in\n" << confirm;
  }
  EXPECT_EQ(confirm.find("s3cr3t"), std::string::npos);
  if (const char* keep = std::getenv("OMBRIX_TUI_SCREENS")) std::ofstream(fs::path(keep) / "page7.txt") << confirm;
  tmux_->Keys({"n"});
  See("! aborted by operator");
  tmux_->Keys({"Enter"});  // still refused
  See("page 7 of 7");
  tmux_->Keys({"y"});
  ExpectRestoredAfter("exit=0");
  EXPECT_EQ(readFile(out()), "mode=demo\ncluster=prod-east\nagent=node-1\nrole=worker\njoin=nats://[::1]:4222\n"
                             "token=s3cr3t\npath=" + path + "\ndry_run=true\ntrusted_key=\nprincipal=\n"
                             "identity=false\n");
}

// The security page and the confirmation beneath all the answers fit the
// 80x24 screen with the keys shown; the key file is checked as it is left.
TEST_F(NewtFormTest, TheSecurityPageChecksTheKeyFileAndEverythingFits) {
  const std::string pub = (dir_ / "ops.pub").string();
  std::ofstream(pub) << "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA3YFim4WxbwGIwpB+M3++4mevN4EJKczzAj0US5tWcZM=\n"
                        "-----END PUBLIC KEY-----\n";
  Start({"--agent-id", "node-1", "--cluster", "c1"});
  See("OS: linux");
  // A page change drops keys typed ahead, so each page is awaited.
  tmux_->Keys({"Enter"});
  See("page 2 of 7");
  tmux_->Press({"Tab", "Tab"});
  See("page 3 of 7");
  tmux_->Keys({"Tab"});
  See("page 4 of 7");
  tmux_->Press({"Tab", "Tab"});
  See("page 5 of 7");
  tmux_->Press({"Tab", "Tab"});
  See("page 6 of 7");
  const std::string page = tmux_->last_screen();
  for (const char* text : {"Operator key file", "e.g. /etc/ombrix/ops.pub", "Principal", "ops___",
                           "Create an NKey identity?", "<(*) No>", "Shift-Tab/Up: back   Esc/Ctrl-C: abort"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << " in\n" << page;
  }
  if (const char* keep = std::getenv("OMBRIX_TUI_SCREENS")) std::ofstream(fs::path(keep) / "page6.txt") << page;
  tmux_->Type((dir_ / "none.pub").string());
  tmux_->Keys({"Tab"});
  See("! open " + (dir_ / "none.pub").string() + ": No such file or directory");
  Erase(80);
  tmux_->Type(pub);
  tmux_->Keys({"Tab"});
  tmux_->WaitGone("! open");
  Erase(5);
  tmux_->Type("release");
  tmux_->Press({"Tab", "Right"});
  See("<(*) Yes>");
  tmux_->Keys({"Tab"});
  See("page 7 of 7");
  const std::string confirm = tmux_->last_screen();
  const std::vector<std::string> lines = {"Configuration to apply", "Mode:         demo", "Dry run:      no",
                                          "Trusted key:  " + pub, "Principal:    release", "Identity:     yes",
                                          "Apply this configuration?", "Shift-Tab: back   Esc/Ctrl-C: abort"};
  for (const std::string& line : lines) {
    EXPECT_NE(confirm.find(line), std::string::npos) << line << " in\n" << confirm;
  }
  if (const char* keep = std::getenv("OMBRIX_TUI_SCREENS")) std::ofstream(fs::path(keep) / "page7-with-key.txt") << confirm;
  tmux_->Keys({"y"});
  ExpectRestoredAfter("exit=0");
  const std::string answers = readFile(out());
  EXPECT_NE(answers.find("\ntrusted_key=sha256:ad89c3f96d3f72305db3bdaa4946c78e\nprincipal=release\nidentity=true\n"),
            std::string::npos)
      << answers;
}

TEST_F(NewtFormTest, BackGoesToThePreviousPage) {
  Start({"--cluster", "c1"});
  See("OS: linux");
  tmux_->Keys({"Tab"});
  See("page 2 of 7");
  tmux_->Keys({"BTab"});
  See("page 1 of 7");
  tmux_->Keys({"Escape"});
  ExpectRestoredAfter("exit=1");
  See("error: tui: user aborted");
}

TEST_F(NewtFormTest, CtrlCAborts) {
  Start({});
  See("OS: linux");
  tmux_->Keys({"C-c"});
  ExpectRestoredAfter("exit=1");
  See("error: tui: user aborted");
}

TEST_F(NewtFormTest, SigtermEndsTheFormThroughTheContext) {
  Start({"--no-detection"});
  See("Detection results unavailable.");
  const int pid = std::atoi(readFile(dir_ / "pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ExpectRestoredAfter("exit=1");
  See("error: tui: context canceled");
}

TEST_F(NewtFormTest, WithoutStopSignalsTheFormCatchesSigtermAndRestoresTheTerminal) {
  Start({"--no-stop-signals"});
  See("OS: linux");
  const int pid = std::atoi(readFile(dir_ / "pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ExpectRestoredAfter("exit=1");
  See("error: tui: interrupted by SIGTERM");
}

TEST_F(NewtFormTest, AsciiOnATerminalWithoutUtf8) {
  Start({}, {{"LANG", "C"}});
  See("production [v1.x - needs TLS cert collection]");
  EXPECT_NE(tmux_->last_screen().find("page 1 of 7"), std::string::npos);
  tmux_->Keys({"Escape"});
  ExpectRestoredAfter("exit=1");
}

TEST_F(NewtFormTest, AnUnknownTerminalTypeFailsAtOnce) {
  Start({}, {{"TERM", "no-such-terminal"}});
  See("error: tui: terminal type \"no-such-terminal\" is not supported (check TERM)");
  See("exit=1");
}

TEST(NewtFormNoTerminalTest, FailsAtOnceWithoutATerminal) {
  int status = -1;
  const std::string out = RunCommand({WIZARD_DRIVER, "--out", "/dev/null"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "error: tui: standard input is not a terminal\n");
}

}  // namespace
}  // namespace ombrix::testing
