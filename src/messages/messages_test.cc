#include "messages/messages.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ombrix::messages {
namespace {

const Time kTS = Time::FromUnix(1767323045, 120000000);  // 2026-01-02T03:04:05.12Z

TEST(MessagesTest, RejectedResponseCarriesExactlyItsFields) {
  CommandResponse r;
  r.MessageID = "m1";
  r.AgentID = "web-01";
  r.ExitCode = -1;
  r.Rejected = true;
  r.RejectReason = "security: invalid HMAC signature";
  EXPECT_EQ(*Marshal(r),
            R"({"message_id":"m1","agent_id":"web-01","exit_code":-1,"duration_ms":0,"timed_out":false,)"
            R"("stdout_truncated":false,"stderr_truncated":false,"rejected":true,)"
            R"("reject_reason":"security: invalid HMAC signature"})");
}

TEST(MessagesTest, ResponseOutputsAreBase64AndOmittedWhenEmpty) {
  CommandResponse r;
  r.MessageID = "m1";
  r.AgentID = "a";
  r.Stdout = "ok\n";
  r.DurationMs = 12;
  r.Error = "executor: start: boom";
  const std::string text = *Marshal(r);
  EXPECT_EQ(text,
            R"({"message_id":"m1","agent_id":"a","exit_code":0,"stdout":"b2sK","duration_ms":12,"timed_out":false,)"
            R"("stdout_truncated":false,"stderr_truncated":false,"error":"executor: start: boom","rejected":false})");
  EXPECT_EQ(*UnmarshalCommandResponse(text), r);
}

TEST(MessagesTest, DuplicateAndExpiredOnlyWhenSet) {
  CommandResponse dup;
  dup.MessageID = "m1";
  dup.AgentID = "a";
  dup.ExitCode = 3;
  dup.Duplicate = true;
  const std::string text = *Marshal(dup);
  EXPECT_EQ(text,
            R"({"message_id":"m1","agent_id":"a","exit_code":3,"duration_ms":0,"timed_out":false,)"
            R"("stdout_truncated":false,"stderr_truncated":false,"rejected":false,"duplicate":true})");
  EXPECT_EQ(*UnmarshalCommandResponse(text), dup);

  CommandResponse late;
  late.MessageID = "m2";
  late.AgentID = "a";
  late.ExitCode = -1;
  late.Error = "agent: expired";
  late.Expired = true;
  EXPECT_EQ(*Marshal(late),
            R"({"message_id":"m2","agent_id":"a","exit_code":-1,"duration_ms":0,"timed_out":false,)"
            R"("stdout_truncated":false,"stderr_truncated":false,"error":"agent: expired","rejected":false,)"
            R"("expired":true})");
}

TEST(MessagesTest, ASignalIsSentOnlyWhenOneEndedTheCommand) {
  CommandResponse r;
  r.MessageID = "m1";
  r.AgentID = "a";
  r.ExitCode = -1;
  r.Signal = 9;
  const std::string text = *Marshal(r);
  EXPECT_EQ(text,
            R"({"message_id":"m1","agent_id":"a","exit_code":-1,"duration_ms":0,"timed_out":false,)"
            R"("stdout_truncated":false,"stderr_truncated":false,"rejected":false,"signal":9})");
  EXPECT_EQ(*UnmarshalCommandResponse(text), r);
}

TEST(MessagesTest, ResponseFieldsOfCancelsAndProcessTreesOnlyWhenSet) {
  CommandResponse r;
  r.MessageID = "m1";
  r.AgentID = "a";
  r.ExitCode = -1;
  r.TimedOut = false;
  r.Status = "cancelled";
  r.CancelledBy = "ops";
  r.ProcessesLeft = 2;
  const std::string text = *Marshal(r);
  EXPECT_EQ(text,
            R"({"message_id":"m1","agent_id":"a","exit_code":-1,"duration_ms":0,"timed_out":false,)"
            R"("stdout_truncated":false,"stderr_truncated":false,"rejected":false,"status":"cancelled",)"
            R"("cancelled_by":"ops","processes_left":2})");
  EXPECT_EQ(*UnmarshalCommandResponse(text), r);
}

TEST(MessagesTest, OutputPiecesAndTheLastMessage) {
  CommandOutput piece;
  piece.MessageID = "m1";
  piece.AgentID = "web-01";
  piece.Seq = 3;
  piece.Stream = "stdout";
  piece.Data = "line 3\n";
  EXPECT_EQ(*Marshal(piece),
            R"({"message_id":"m1","agent_id":"web-01","seq":3,"stream":"stdout","data":"bGluZSAzCg==","last":false})");
  EXPECT_EQ(*UnmarshalCommandOutput(*Marshal(piece)), piece);
  CommandOutput last;
  last.MessageID = "m1";
  last.AgentID = "web-01";
  last.Seq = 9;
  last.Last = true;
  last.DroppedChunks = 2;
  last.DroppedBytes = 65536;
  EXPECT_EQ(*Marshal(last),
            R"({"message_id":"m1","agent_id":"web-01","seq":9,"last":true,"dropped_chunks":2,"dropped_bytes":65536})");
  EXPECT_EQ(*UnmarshalCommandOutput(*Marshal(last)), last);
}

TEST(MessagesTest, CancelRequestsUnsignedAndSigned) {
  CancelRequest c;
  c.MessageID = "x1";
  c.Principal = "ops";
  c.CommandID = "m1";
  EXPECT_EQ(*Marshal(c), R"({"message_id":"x1","principal":"ops","command_id":"m1"})");
  c.Signature = "ab";
  c.TargetCluster = "prod";
  c.TargetAgentID = "web-01";
  c.IssuedAt = "2026-01-02T03:04:05Z";
  c.ExpiresAt = "2026-01-02T03:05:05Z";
  c.KeyID = "ops-2026";
  c.Algorithm = "ed25519";
  const std::string text = *Marshal(c);
  EXPECT_EQ(text,
            R"({"message_id":"x1","principal":"ops","command_id":"m1","signature":"ab","target_cluster":"prod",)"
            R"("target_agent_id":"web-01","issued_at":"2026-01-02T03:04:05Z","expires_at":"2026-01-02T03:05:05Z",)"
            R"("key_id":"ops-2026","algorithm":"ed25519"})");
  EXPECT_EQ(*UnmarshalCancelRequest(text), c);
  EXPECT_EQ(UnmarshalCancelRequest(R"({"command_id":7})").error().message(),
            "json: cannot unmarshal number into CancelRequest field \"command_id\" of type string");
}

TEST(MessagesTest, HeartbeatKeysTimesAndOmissions) {
  HeartbeatMetrics h;
  h.AgentID = "a";
  h.TS = kTS;
  h.CPUPercent = 12.5;
  EXPECT_EQ(*Marshal(h), R"({"agent_id":"a","ts":"2026-01-02T03:04:05.12Z","cpu_percent":12.5,"mem_percent":0})");
  h.Disks = {{"/", 41.25}};
  h.BootID = "b-1";
  const std::string text = *Marshal(h);
  EXPECT_EQ(text,
            R"({"agent_id":"a","ts":"2026-01-02T03:04:05.12Z","cpu_percent":12.5,"mem_percent":0,)"
            R"("disks":[{"mountpoint":"/","used_percent":41.25}],"boot_id":"b-1"})");
  EXPECT_EQ(*UnmarshalHeartbeat(text), h);
  h.CPUPercent = NAN;
  EXPECT_EQ(Marshal(h).error().message(), "json: unsupported value: NaN");
}

TEST(MessagesTest, MetadataSortsLabelsAndOmitsEmptyNICFields) {
  AgentMetadata m;
  m.AgentID = "a";
  m.TS = Time::FromUnix(1767323045, 0);
  m.Hostname = "h";
  m.OS = "linux";
  m.Architecture = "amd64";
  m.CPUCount = 2;
  m.MemTotalBytes = 18446744073709551615ULL;
  m.NICs = {{"lo", "", {"127.0.0.1/8"}, {}, false, 65536, true}};
  m.Labels = {{"zone", "b"}, {"Zone", "a"}, {"app", "c"}};
  const std::string text = *Marshal(m);
  EXPECT_EQ(text,
            R"({"agent_id":"a","ts":"2026-01-02T03:04:05Z","hostname":"h","os":"linux","platform":"",)"
            R"("platform_version":"","kernel_version":"","architecture":"amd64","cpu_count":2,)"
            R"("mem_total_bytes":18446744073709551615,"nics":[{"name":"lo","ipv4":["127.0.0.1/8"],)"
            R"("dual_stack":false,"mtu":65536,"up":true}],"labels":{"Zone":"a","app":"c","zone":"b"}})");
  EXPECT_EQ(*UnmarshalMetadata(text), m);
}

TEST(MessagesTest, RegistrationAlwaysHasTheAgentObject) {
  BootstrapRegisterPayload p{"a", "psk", {}};
  EXPECT_EQ(*Marshal(p), R"({"agent_id":"a","proof":"psk","agent":{}})");
  p.Labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(*Marshal(p), R"({"agent_id":"a","proof":"psk","agent":{"labels":{"a":"1","b":"2"}}})");
  EXPECT_EQ(*UnmarshalBootstrapRegister(*Marshal(p)), p);
}

TEST(MessagesTest, CommandRequestDecodesAndRejectsWrongShapes) {
  auto r = UnmarshalCommandRequest(
      R"({"message_id":"m","principal":"ops","command":"ls","args":["-l","/"],"env":{"B":"2","A":"1"},)"
      R"("Working_Dir":"/tmp","timeout_seconds":5,"signature":"ab","unknown":[1,2]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Args, (std::vector<std::string>{"-l", "/"}));
  EXPECT_EQ(r->Env.at("A"), "1");
  EXPECT_EQ(r->WorkingDir, "/tmp");  // keys also match ignoring case
  EXPECT_EQ(r->TimeoutSeconds, 5);
  EXPECT_EQ(*UnmarshalCommandRequest(*Marshal(*r)), *r);

  for (const char* bad : {R"("just a string")", R"({"args":"ls"})", R"({"timeout_seconds":1.5})",
                          R"({"timeout_seconds":"5"})", R"({"env":{"A":1}})", R"({"command":)", "[]"}) {
    EXPECT_FALSE(UnmarshalCommandRequest(bad).has_value()) << bad;
  }
  EXPECT_EQ(UnmarshalCommandRequest(R"({"args":"ls"})").error().message(),
            "json: cannot unmarshal string into CommandRequest field \"args\" of type []string");
}

TEST(MessagesTest, EveryDecoderRefusesDeepNesting) {
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  const std::string want_end = "nesting deeper than 64 levels";
  const std::vector<Result<bool>> results = {
      UnmarshalCommandRequest(R"({"env":)" + deep + "}").transform([](auto&&) { return true; }),
      UnmarshalCommandRequest(R"({"args":[)" + deep + "]}").transform([](auto&&) { return true; }),
      UnmarshalCommandResponse(deep).transform([](auto&&) { return true; }),
      UnmarshalHeartbeat(R"({"disks":)" + deep + "}").transform([](auto&&) { return true; }),
      UnmarshalMetadata(R"({"nics":)" + deep + "}").transform([](auto&&) { return true; }),
      UnmarshalBootstrapRegister(R"({"agent":)" + deep + "}").transform([](auto&&) { return true; }),
      UnmarshalCommandOutput(deep).transform([](auto&&) { return true; }),
      UnmarshalCancelRequest(R"({"principal":)" + deep + "}").transform([](auto&&) { return true; }),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().ends_with(want_end)) << r.error().message();
  }
}

TEST(MessagesTest, InvalidUTF8IsMadeValid) {
  NIC n{"eth\xff", "", {}, {}, false, 1500, false};
  AgentMetadata m;
  m.NICs = {n};
  EXPECT_NE(Marshal(m)->find("\"eth\xef\xbf\xbd\""), std::string::npos);
}

}  // namespace
}  // namespace ombrix::messages
