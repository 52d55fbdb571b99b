// The built ombrix-cmd against live agents: several at once, every live one
// (--all), JSON output, and the combined exit status.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "common/encoding.h"
#include "config/test_support.h"
#include "tests/integration/agent_process.h"
#include "tests/support/nats_server.h"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;
using config::testing::TempDir;

const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kCluster = "fan";

std::string AgentYAML(const std::string& url, const std::string& id, const std::string& deny) {
  return "nats:\n  mode: external\n  urls: [\"" + url + "\"]\n  clustername: " + kCluster +
         "\n"
         "agent:\n  id: " + id + "\n  heartbeatinterval: 300ms\n  metadatainterval: 10s\n"
         "security:\n  hmacsecret: " + kKey + "\n  principalallowlist: [ops]\n"
         "  commandallowglobs: [uname, \"/bin/*\", \"/usr/bin/*\"]\n"
         "  commanddenyregexes: [\"" + deny + "\"]\n";
}

struct Outcome {
  int status;
  std::string out, err;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string HostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// One broker and three agents for the suite: fan-a and fan-b run uname,
// fan-c refuses it.
class FanOutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = NatsServer::Start({});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s).release();
    dir_ = new TempDir();
    key_file_ = dir_->Write("hmac.key", kKey + "\n");
    for (const auto& [id, deny] : {std::pair{"fan-a", "--never"}, {"fan-b", "--never"}, {"fan-c", "uname"}}) {
      const std::string cfg = dir_->Write(std::string(id) + ".yaml", AgentYAML(server_->url(), id, deny));
      agents_.push_back(AgentProcess::Start({"--config", cfg}).release());
      ASSERT_NE(agents_.back(), nullptr);
    }
    for (AgentProcess* a : agents_) {
      ASSERT_TRUE(a->out().WaitFor("agent: started", 1, 60s)) << a->out().Contents() << a->err().Contents();
    }
  }
  static void TearDownTestSuite() {
    for (AgentProcess* a : agents_) {
      a->Signal(SIGTERM);
      a->Wait(60s);
      delete a;
    }
    agents_.clear();
    delete dir_;
    delete server_;
  }

  static Outcome Cmd(std::vector<std::string> args) {
    std::vector<std::string> all = {"--server", server_->url(), "--cluster", kCluster, "--principal", "ops",
                                    "--secret-file", key_file_};
    all.insert(all.end(), args.begin(), args.end());
    auto p = AgentProcess::StartBinary(OMBRIX_CMD_BINARY, all);
    if (!p) return {-1, "", "spawn failed"};
    const auto status = p->Wait(120s);
    return {status.value_or(-1), p->out().Contents(), p->err().Contents()};
  }

  static NatsServer* server_;
  static TempDir* dir_;
  static std::string key_file_;
  static std::vector<AgentProcess*> agents_;
};
NatsServer* FanOutTest::server_ = nullptr;
TempDir* FanOutTest::dir_ = nullptr;
std::string FanOutTest::key_file_;
std::vector<AgentProcess*> FanOutTest::agents_;

TEST_F(FanOutTest, TwoAgentsAnswerPrefixed) {
  const Outcome r = Cmd({"--agent", "fan-a", "--agent", "fan-b", "--", "uname", "-n"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
            (std::multiset<std::string>{"fan-a: " + HostName(), "fan-b: " + HostName()}))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(FanOutTest, OneAgentAnswersUnprefixed) {
  const Outcome r = Cmd({"--agent", "fan-a", "--", "uname", "-n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, HostName() + "\n");
}

TEST_F(FanOutTest, ARefusingAgentGivesItsStatus) {
  const Outcome r = Cmd({"--agent", "fan-a,fan-c", "--", "uname", "-n"});
  EXPECT_EQ(r.status, 125) << r.err;
  EXPECT_EQ(r.out, "fan-a: " + HostName() + "\n");
  EXPECT_EQ(r.err, "fan-c: ombrix-cmd: rejected: security: command blocked by policy\n");
}

// The status is that of the first failing agent in the order given.
TEST_F(FanOutTest, TheFirstFailureInTheGivenOrderDecides) {
  Outcome r = Cmd({"--wait", "3", "--agent", "fan-c", "--agent", "fan-silent", "--", "uname"});
  EXPECT_EQ(r.status, 125) << r.err;
  EXPECT_NE(r.err.find("fan-silent: ombrix-cmd: no answer within 3s; the command may still run\n"), std::string::npos)
      << r.err;
  r = Cmd({"--wait", "3", "--agent", "fan-silent,fan-c", "--", "uname"});
  EXPECT_EQ(r.status, 69) << r.err;
}

// Where ombrix-cmd's own status stands for what happened, it says so; only
// a remote exit code passes silently.
TEST_F(FanOutTest, OwnStatusesSayWhy) {
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "kill -9 $$"}, 128, "ombrix-cmd: ended by signal 9\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128, "ombrix-cmd: ended by signal 15\n"},
      {{"/bin/sh", "-c", "exit 125"}, 125, ""},
      {{"/bin/sh", "-c", "exit 69"}, 69, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.back());
    std::vector<std::string> args = {"--agent", "fan-a", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const Outcome r = Cmd(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CmdVersionTest, PrintsThreeLinesAndExitsZero) {
  auto p = AgentProcess::StartBinary(OMBRIX_CMD_BINARY, {"--version"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(30s), std::optional<int>(0));
  const std::vector<std::string> lines = Lines(p->out().Contents());
  ASSERT_EQ(lines.size(), 3u) << p->out().Contents();
  EXPECT_EQ(lines[0].rfind("ombrix-cmd ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("commit: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("built:  ", 0), 0u);
  EXPECT_EQ(p->err().Contents(), "");
}

TEST_F(FanOutTest, JSONHasOneObjectPerAgent) {
  const Outcome r = Cmd({"--json", "--agent", "fan-a", "--agent", "fan-b", "--agent", "fan-c", "--", "uname", "-n"});
  EXPECT_EQ(r.status, 125) << r.err;
  std::set<std::string> ids;
  for (const std::string& line : Lines(r.out)) {
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    ASSERT_FALSE(doc.HasParseError()) << line;
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("agent_id") && doc["agent_id"].IsString()) << line;
    const std::string id = doc["agent_id"].GetString();
    ids.insert(id);
    ASSERT_TRUE(doc.HasMember("exit_status") && doc.HasMember("response") && doc["response"].IsObject()) << line;
    const auto& resp = doc["response"];
    EXPECT_EQ(resp["agent_id"].GetString(), id);
    if (id == "fan-c") {
      EXPECT_EQ(doc["exit_status"].GetInt(), 125);
      EXPECT_TRUE(resp["rejected"].GetBool());
    } else {
      EXPECT_EQ(doc["exit_status"].GetInt(), 0);
      EXPECT_EQ(*Base64Decode(resp["stdout"].GetString()), HostName() + "\n");
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"fan-a", "fan-b", "fan-c"})) << r.out;
}

TEST_F(FanOutTest, AllReachesEveryAgentWithAHeartbeat) {
  const Outcome r = Cmd({"--all", "--listen", "3", "--", "uname", "-n"});
  EXPECT_EQ(r.status, 125) << r.err;  // sorted by id: fan-a, fan-b, then fan-c refuses
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
            (std::multiset<std::string>{"fan-a: " + HostName(), "fan-b: " + HostName()}))
      << r.out;
  EXPECT_NE(r.err.find("fan-c: ombrix-cmd: rejected:"), std::string::npos) << r.err;
}

TEST_F(FanOutTest, BadUsageIsRefused) {
  for (const auto& args : {std::vector<std::string>{"--", "uname"},
                           std::vector<std::string>{"--all", "--agent", "fan-a", "--", "uname"},
                           std::vector<std::string>{"--agent", "a.b", "--", "uname"},
                           std::vector<std::string>{"--agent", "*", "--", "uname"}}) {
    EXPECT_EQ(Cmd(args).status, 64) << args[1];
  }
}

}  // namespace
}  // namespace ombrix::testing
