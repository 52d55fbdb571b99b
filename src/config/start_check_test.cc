#include "config/start_check.h"

#include <gtest/gtest.h>

#include "common/gotext.h"
#include "config/defaults.h"
#include "config/test_support.h"

namespace ombrix::config {
namespace {

const std::string kTokenRule =
    " must be one subject token (ASCII letters, digits and punctuation other than '.', '*' and '>')";

TEST(StartCheckTest, AgentIDAndClusterNameAreOneSubjectTokenEach) {
  for (const char* ok : {"web-01", "lab_east", "A~b!", "x"}) {
    EXPECT_TRUE(CheckAgentID(ok).ok()) << ok;
    EXPECT_TRUE(CheckClusterName(ok).ok()) << ok;
  }
  // Each of these would make the subjects built from it fail or widen.
  for (const std::string& bad : std::vector<std::string>{"web.01", "a*b", ">", "a b", "w\u00e9b-01", "tab\there", "",
                                                          std::string(256, 'a')}) {
    EXPECT_EQ(CheckAgentID(bad).message(), "agent id " + Quote(bad) + kTokenRule) << bad;
    EXPECT_EQ(CheckClusterName(bad).message(), "cluster name " + Quote(bad) + kTokenRule) << bad;
  }
}

TEST(StartCheckTest, TheDaemonsOrderAndTexts) {
  Config base = defaultConfig();
  base.Agent.ID = "web-01";
  base.NATS.Mode = std::string(kNATSModeExternal);
  base.NATS.URLs = {"nats://h:4222"};
  EXPECT_TRUE(CheckStart(base).ok()) << CheckStart(base).message();

  struct Case {
    void (*edit)(Config&);
    std::string want;
  };
  const Case cases[] = {
      {[](Config& c) { c.Agent.ID.clear(); c.NATS.Mode = "embedded"; },
       "agent: cfg.Agent.AgentID is required (set via config or bootstrap \xe2\x80\x94 Task 6)"},
      {[](Config& c) { c.Agent.ID = "web.01"; c.NATS.ClusterName = "lab.east"; },
       "agent: agent id \"web.01\"" + kTokenRule},
      {[](Config& c) { c.NATS.Mode = "embedded"; c.NATS.ClusterName = "lab.east"; },
       "agent: NATS mode must be external, got \"embedded\""},
      {[](Config& c) { c.NATS.ClusterName = "lab.east"; }, "nats: cluster name \"lab.east\"" + kTokenRule},
      {[](Config& c) { c.Agent.CommandSource = "stream"; c.NATS.JetStream.Enabled = false; },
       "agent: commandsource stream needs nats.jetstream.enabled: the commands come from the cluster's commands "
       "stream"},
      {[](Config& c) { c.NATS.JetStream.ResponseStream = true; c.NATS.Outbox.Enabled = false; },
       "nats: jetstream.responsestream needs nats.jetstream.enabled and nats.outbox.enabled: the outbox holds each "
       "response until the responses stream acknowledges it"},
  };
  for (const Case& tc : cases) {
    Config c = base;
    tc.edit(c);
    EXPECT_EQ(CheckStart(c).message(), tc.want);
  }
}

TEST(StartCheckTest, LoadDocumentIsLoadWithoutFileOrEnvironment) {
  testing::EnvGuard env;
  env.Set("OMBRIX_AGENT_ID", "from-env");
  auto cfg = LoadDocument("agent:\n    id: web-01\nnats:\n    mode: external\n    urls: [nats://h:4222]\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Agent.ID, "web-01");
  EXPECT_EQ(cfg->Agent.HeartbeatInterval, defaultConfig().Agent.HeartbeatInterval);
  auto failure = [](std::string_view yaml) {
    auto loaded = LoadDocument(yaml);
    return loaded ? std::string("loaded") : loaded.error().message();
  };
  EXPECT_EQ(failure("nats: [\n").rfind("load yaml: ", 0), 0u);
  EXPECT_EQ(failure("agent: {heartbeatinterval: '30'}\n"),
            "unmarshal: 1 error(s) decoding:\n\n* agent.heartbeatinterval: time: missing unit in duration \"30\"");
  EXPECT_EQ(failure("nats: {mode: external}\n"),
            "validate: nats: urls/endpoints: at least one must be set when mode=external");
}

}  // namespace
}  // namespace ombrix::config
