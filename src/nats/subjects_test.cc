#include "nats/subjects.h"

#include <gtest/gtest.h>

namespace ombrix::nats {
namespace {

SubjectBuilder Prod() { return *SubjectBuilder::New("prod"); }

TEST(SubjectBuilderTest, ConstructionErrors) {
  const struct {
    std::string cluster, want;
  } cases[] = {
      {"", "nats: cluster name must not be empty"},
      {"a.b", "nats: cluster name: token \"a.b\" contains forbidden character"},
      {"a b", "nats: cluster name: token \"a b\" contains forbidden character"},
      {"a*", "nats: cluster name: token \"a*\" contains forbidden character"},
      {"a>", "nats: cluster name: token \"a>\" contains forbidden character"},
      {"a\tb", "nats: cluster name: token \"a\\tb\" contains whitespace"},
      {"a\nb", "nats: cluster name: token \"a\\nb\" contains whitespace"},
  };
  for (const auto& c : cases) {
    auto b = SubjectBuilder::New(c.cluster);
    ASSERT_FALSE(b.has_value()) << c.cluster;
    EXPECT_EQ(b.error().message(), c.want);
  }
  for (const char* ok : {"prod-1_x", "caf\xc3\xa9", "a\x01"}) EXPECT_TRUE(SubjectBuilder::New(ok).has_value()) << ok;
}

TEST(SubjectBuilderTest, Subjects) {
  const SubjectBuilder b = Prod();
  EXPECT_EQ(b.Cluster(), "prod");
  EXPECT_EQ(b.Prefix(), "ombrix.prod");
  EXPECT_EQ(b.AgentCommand("web-01"), "ombrix.prod.agent.web-01.command");
  EXPECT_EQ(b.AgentResponse("x"), "ombrix.prod.agent.x.response");
  EXPECT_EQ(b.AgentHeartbeat(), "ombrix.prod.agent.heartbeat");
  EXPECT_EQ(b.AgentState("x"), "ombrix.prod.agent.x.state");
  EXPECT_EQ(b.AgentOutput("x"), "ombrix.prod.agent.x.output");
  EXPECT_EQ(b.AgentCancel("x"), "ombrix.prod.agent.x.cancel");
  EXPECT_EQ(b.BootstrapRegister("x"), "ombrix.prod.bootstrap.x.register");
  EXPECT_EQ(b.AgentRegister(), "ombrix.prod.agent.register");
  EXPECT_EQ(b.AgentResponsePattern(), "ombrix.prod.agent.*.response");
  EXPECT_EQ(b.ServerAnnounce(), "ombrix.prod.server.announce");
  EXPECT_EQ(b.ServerControl(), "ombrix.prod.server.control");
  EXPECT_EQ(b.BootstrapResponse("x"), "ombrix.prod.bootstrap.x.response");
  EXPECT_EQ(b.BootstrapRegisterPattern(), "ombrix.prod.bootstrap.*.register");
  EXPECT_EQ(b.Discovery(), "ombrix.prod.discovery");
  EXPECT_EQ(b.FilesRequest("f"), "ombrix.prod.files.request.f");
  EXPECT_EQ(b.FilesRequestPattern(), "ombrix.prod.files.request.*");
  EXPECT_EQ(b.FilesResponse("f"), "ombrix.prod.files.response.f");
  EXPECT_EQ(b.FilesChunk("f"), "ombrix.prod.files.chunk.f");
  EXPECT_EQ(b.FilesMetadata(), "ombrix.prod.files.metadata");
  EXPECT_EQ(b.AgentCommand("a.b"), "ombrix.prod.agent.a.b.command");  // not vetted
}

TEST(SubjectBuilderTest, ValidateOrder) {
  const SubjectBuilder b = Prod();
  const struct {
    std::string subject, want;
  } cases[] = {
      {"", "nats: subject must not be empty"},
      {"ombrix.prodx.agent", "nats: subject \"ombrix.prodx.agent\" must start with \"ombrix.prod.\""},
      {"other", "nats: subject \"other\" must start with \"ombrix.prod.\""},
      {"ombrix.prod.a *", "nats: subject \"ombrix.prod.a *\" contains wildcard ('*' or '>'); illegal in publish"},
      {"ombrix.prod.>", "nats: subject \"ombrix.prod.>\" contains wildcard ('*' or '>'); illegal in publish"},
      {"ombrix.prod.agent.a b.state", "nats: subject \"ombrix.prod.agent.a b.state\" contains non-printable byte at index 19"},
      {"ombrix.prod.x\x7f", "nats: subject \"ombrix.prod.x\\x7f\" contains non-printable byte at index 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.Validate(c.subject).message(), c.want) << c.subject;
  EXPECT_TRUE(b.Validate("ombrix.prod").ok());
  EXPECT_TRUE(b.Validate("ombrix.prod..x").ok());
  EXPECT_TRUE(b.Validate(b.AgentHeartbeat()).ok());
  EXPECT_FALSE(b.Validate(b.AgentResponse("*")).ok());

  const SubjectBuilder odd = *SubjectBuilder::New("caf\xc3\xa9");
  EXPECT_EQ(odd.Validate(odd.AgentHeartbeat()).message(),
            "nats: subject \"ombrix.caf\xc3\xa9.agent.heartbeat\" contains non-printable byte at index 10");
}

}  // namespace
}  // namespace ombrix::nats
