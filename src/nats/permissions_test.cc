#include "nats/permissions.h"

#include <gtest/gtest.h>

#include "nats/permission_violation.h"

namespace ombrix::nats {
namespace {

TEST(PermissionsTest, AnAgentGetsItsOwnSubjectsAndTheHeartbeat) {
  const SubjectBuilder s = *SubjectBuilder::New("prod");
  EXPECT_EQ(AgentPermissions(s, "web-01"),
            (Permissions{{"ombrix.prod.agent.web-01.response", "ombrix.prod.agent.web-01.state",
                          "ombrix.prod.bootstrap.web-01.register", "ombrix.prod.agent.heartbeat",
                          "ombrix.prod.agent.web-01.output"},
                         {"ombrix.prod.agent.web-01.command", "ombrix.prod.agent.web-01.cancel"}}));
  EXPECT_EQ(OperatorPermissions(s),
            (Permissions{{"ombrix.prod.agent.*.command", "ombrix.prod.agent.*.cancel"},
                         {"ombrix.prod.agent.*.response", "ombrix.prod.agent.*.state", "ombrix.prod.bootstrap.*.register",
                          "ombrix.prod.agent.heartbeat", "ombrix.prod.agent.*.output"}}));
}

TEST(PermissionsTest, ProvisioningAddsTheStreamRequestsOfTheCluster) {
  const SubjectBuilder s = *SubjectBuilder::New("prod");
  EXPECT_EQ(WithStreamProvisioning(Permissions{{"p"}, {"s"}}, s),
            (Permissions{{"p", "$JS.API.STREAM.INFO.OMBRIX_COMMANDS_prod", "$JS.API.STREAM.CREATE.OMBRIX_COMMANDS_prod",
                          "$JS.API.STREAM.UPDATE.OMBRIX_COMMANDS_prod", "$JS.API.STREAM.INFO.OMBRIX_EVENTS_prod",
                          "$JS.API.STREAM.CREATE.OMBRIX_EVENTS_prod", "$JS.API.STREAM.UPDATE.OMBRIX_EVENTS_prod"},
                         {"s", "_INBOX.>"}}));
}

TEST(PermissionsTest, TheCommandStreamAddsTheAgentsOwnConsumerAndInboxesOnly) {
  const SubjectBuilder s = *SubjectBuilder::New("prod");
  const std::string c = "OMBRIX_COMMANDS_prod.agent-web-01";
  EXPECT_EQ(WithCommandStream(Permissions{{"p"}, {"s"}}, s, "web-01"),
            (Permissions{{"p", "$JS.API.CONSUMER.INFO." + c, "$JS.API.CONSUMER.CREATE." + c,
                          "$JS.API.CONSUMER.CREATE." + c + ".>", "$JS.API.CONSUMER.DURABLE.CREATE." + c,
                          "$JS.API.CONSUMER.MSG.NEXT." + c, "$JS.ACK." + c + ".>"},
                         {"s", "_INBOX_web-01.>"}}));
}

TEST(PermissionsTest, TheResponsesStreamAddsItsProvisioningAndTheAgentsInboxesOnce) {
  const SubjectBuilder s = *SubjectBuilder::New("prod");
  const Permissions provisioning = WithStreamProvisioning(Permissions{}, s, true);
  const std::vector<std::string> last(provisioning.publish.end() - 3, provisioning.publish.end());
  EXPECT_EQ(last, (std::vector<std::string>{"$JS.API.STREAM.INFO.OMBRIX_RESPONSES_prod",
                                            "$JS.API.STREAM.CREATE.OMBRIX_RESPONSES_prod",
                                            "$JS.API.STREAM.UPDATE.OMBRIX_RESPONSES_prod"}));
  EXPECT_EQ(WithResponseStream(Permissions{{"p"}, {"s"}}, "web-01"), (Permissions{{"p"}, {"s", "_INBOX_web-01.>"}}));
  EXPECT_EQ(WithResponseStream(WithCommandStream(Permissions{}, s, "web-01"), "web-01").subscribe,
            std::vector<std::string>{"_INBOX_web-01.>"});
}

TEST(PermissionsTest, EntryInTheBrokersFormat) {
  const SubjectBuilder s = *SubjectBuilder::New("prod");
  EXPECT_EQ(AuthorizationEntry(BrokerUser{"UKEY", ""}, AgentPermissions(s, "w\"b\\1"), "agent"),
            "# agent\n"
            "{\n"
            "  nkey: \"UKEY\"\n"
            "  permissions: {\n"
            "    publish: {\n"
            "      allow: [\n"
            "        \"ombrix.prod.agent.w\\\"b\\\\1.response\",\n"
            "        \"ombrix.prod.agent.w\\\"b\\\\1.state\",\n"
            "        \"ombrix.prod.bootstrap.w\\\"b\\\\1.register\",\n"
            "        \"ombrix.prod.agent.heartbeat\",\n"
            "        \"ombrix.prod.agent.w\\\"b\\\\1.output\"\n"
            "      ]\n"
            "    }\n"
            "    subscribe: {\n"
            "      allow: [\n"
            "        \"ombrix.prod.agent.w\\\"b\\\\1.command\",\n"
            "        \"ombrix.prod.agent.w\\\"b\\\\1.cancel\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_NE(AuthorizationEntry(BrokerUser{"", "CN=ops"}, OperatorPermissions(s), "ops").find("  user: \"CN=ops\"\n"),
            std::string::npos);
}

TEST(PermissionViolationTest, ReadsTheBrokersText) {
  struct Case {
    std::string text;
    std::optional<PermissionViolation> want;
  };
  for (const Case& c : {
           Case{"Permissions Violation for Publish to \"ombrix.p.agent.b.response\"",
                PermissionViolation{"publish", "ombrix.p.agent.b.response"}},
           Case{"Permissions Violation for Subscription to \"ombrix.p.agent.*.command\"",
                PermissionViolation{"subscribe", "ombrix.p.agent.*.command"}},
           Case{"Permissions Violation for Subscription to \"q.x\" using queue \"workers\"",
                PermissionViolation{"subscribe", "q.x"}},
           Case{"Permissions Violation for Publish to \"a.w\\\"e\\\\b.c\"", PermissionViolation{"publish", "a.w\"e\\b.c"}},
           Case{"Permissions Violation for Publish to \"unterminated", std::nullopt},
           Case{"Permissions Violation for Teleport to \"x\"", std::nullopt},
           Case{"Authorization Violation", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(ParsePermissionViolation(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ombrix::nats
