#include "envelope/envelope.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace ombrix::envelope {
namespace {

Envelope Valid() {
  Envelope e;
  e.MessageID = "m1";
  e.Priority = "normal";
  e.ClusterPrefix = "ombrix.prod";
  return e;
}

TEST(EnvelopeTest, NewSetsDefaultsAndAppliesOptionsInOrder) {
  const Envelope e = New(R"({"a":1})", "ombrix.prod",
                         {WithPriority("high"), WithCorrelationID("c1"), WithPriority("critical")});
  EXPECT_EQ(e.MessageID.size(), 36u);
  EXPECT_EQ(e.Priority, "critical");
  EXPECT_EQ(e.CorrelationID, "c1");
  EXPECT_EQ(e.TTLMillis, 0);
  EXPECT_NE(New("", "p").MessageID, New("", "p").MessageID);
}

TEST(EnvelopeTest, MarshalWritesKeysInOrderAndOmitsEmptyOnes) {
  Envelope e = Valid();
  e.Payload = "{ \"cpu\" : 12.50,\n \"list\": [1, 2e3, \"x\"] }";
  EXPECT_EQ(*Marshal(e),
            R"({"message_id":"m1","priority":"normal","cluster_prefix":"ombrix.prod","payload":{"cpu":12.50,"list":[1,2e3,"x"]}})");
  e.Payload.clear();
  e.CorrelationID = "c1";
  e.TTLMillis = 5000;
  EXPECT_EQ(*Marshal(e),
            R"({"message_id":"m1","correlation_id":"c1","priority":"normal","ttl_ms":5000,"cluster_prefix":"ombrix.prod"})");
}

TEST(EnvelopeTest, ValidationOrderAndMessages) {
  const struct {
    std::function<void(Envelope&)> mutate;
    std::string want;
  } cases[] = {
      {[](Envelope& e) { e.MessageID.clear(); e.Priority = "bad"; }, "envelope: message_id must not be empty"},
      {[](Envelope& e) { e.MessageID = "a b"; }, "envelope: message_id contains non-printable byte at index 1"},
      {[](Envelope& e) { e.MessageID = "caf\xc3\xa9"; }, "envelope: message_id contains non-printable byte at index 3"},
      {[](Envelope& e) { e.CorrelationID = "x\x7f"; }, "envelope: correlation_id contains non-printable byte at index 1"},
      {[](Envelope& e) { e.Priority = ""; }, "envelope: priority \"\" (must be one of low|normal|high|critical)"},
      {[](Envelope& e) { e.Priority = "Normal"; }, "envelope: priority \"Normal\" (must be one of low|normal|high|critical)"},
      {[](Envelope& e) { e.TTLMillis = -1; e.ClusterPrefix.clear(); }, "envelope: ttl_ms must not be negative, got -1"},
      {[](Envelope& e) { e.ClusterPrefix.clear(); }, "envelope: cluster_prefix must not be empty"},
  };
  for (const auto& c : cases) {
    Envelope e = Valid();
    c.mutate(e);
    EXPECT_EQ(e.Validate().message(), c.want);
    auto bytes = Marshal(e);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), c.want);
  }
  for (const char* p : {"low", "normal", "high", "critical"}) EXPECT_TRUE(ValidatePriority(p).ok()) << p;
}

TEST(EnvelopeTest, MarshalRejectsAPayloadThatIsNotJSON) {
  for (const char* bad : {"{", "not json", "  ", "{\"a\":1} x"}) {
    Envelope e = Valid();
    e.Payload = bad;
    auto bytes = Marshal(e);
    ASSERT_FALSE(bytes.has_value()) << bad;
    EXPECT_EQ(bytes.error().message().rfind("envelope: marshal: ", 0), 0u) << bytes.error().message();
  }
}

TEST(EnvelopeTest, UnmarshalKeepsThePayloadBytesAndIgnoresUnknownKeys) {
  const std::string in =
      R"({"extra":{"deep":[1,{"x":null}]},"message_id":"m1","priority":"low","ttl_ms":7,)"
      R"("cluster_prefix":"ombrix.prod","payload" :  {"b": [1.50, "s\"}"], "a":true} })";
  auto e = Unmarshal(in);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->MessageID, "m1");
  EXPECT_EQ(e->Priority, "low");
  EXPECT_EQ(e->TTLMillis, 7);
  EXPECT_EQ(e->Payload, R"({"b": [1.50, "s\"}"], "a":true})");
  EXPECT_EQ(*Marshal(*e),
            R"({"message_id":"m1","priority":"low","ttl_ms":7,"cluster_prefix":"ombrix.prod","payload":{"b":[1.50,"s\"}"],"a":true}})");
  // Scalar payloads keep their text too.
  auto s = Unmarshal(R"({"message_id":"m","priority":"normal","cluster_prefix":"p","payload":"hi"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Payload, R"("hi")");
}

TEST(EnvelopeTest, UnmarshalFailuresReturnNoEnvelope) {
  const struct {
    std::string in, prefix;
  } cases[] = {
      {"{}", "envelope: message_id must not be empty"},
      {"null", "envelope: message_id must not be empty"},
      {"not json", "envelope: unmarshal: "},
      {"[1]", "envelope: unmarshal: json: cannot unmarshal array"},
      {R"({"message_id":5})", "envelope: unmarshal: json: cannot unmarshal number into Envelope field \"message_id\""},
      {R"({"message_id":"m","ttl_ms":1.5})", "envelope: unmarshal: json: cannot unmarshal number into Envelope field \"ttl_ms\""},
      {R"({"message_id":"m","ttl_ms":"7"})", "envelope: unmarshal: json: cannot unmarshal string"},
      {R"({"message_id":"m","priority":"normal","cluster_prefix":"p"} {})", "envelope: unmarshal: "},
      {R"({"message_id":"m","priority":"normal","cluster_prefix":"p","payload":{)", "envelope: unmarshal: "},
  };
  for (const auto& c : cases) {
    auto e = Unmarshal(c.in);
    ASSERT_FALSE(e.has_value()) << c.in;
    EXPECT_EQ(e.error().message().rfind(c.prefix, 0), 0u) << c.in << " -> " << e.error().message();
  }
}

TEST(EnvelopeTest, DeepNestingIsRefusedAnywhereWithoutRecursion) {
  auto wrap = [](const std::string& extra, const std::string& payload) {
    return R"({"message_id":"m","priority":"normal","cluster_prefix":"p",)" + extra + R"("payload":)" + payload + "}";
  };
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The envelope object is level 1, so a payload may hold 63 levels.
  auto fits = Unmarshal(wrap("", nested(json::kMaxDepth - 1)));
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->Payload, nested(json::kMaxDepth - 1));
  EXPECT_TRUE(Marshal(*fits).has_value());

  for (const std::string& in : {wrap("", nested(json::kMaxDepth)), wrap("", nested(500000)),
                                wrap(R"("x":)" + nested(500000) + ",", "{}"),
                                wrap("", R"({"env":)" + nested(500000) + "}"), repeat(R"({"a":)", 200000)}) {
    auto e = Unmarshal(in);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().message().starts_with("envelope: unmarshal: invalid JSON at offset ")) << e.error().message();
    EXPECT_TRUE(e.error().message().ends_with(": nesting deeper than 64 levels")) << e.error().message();
  }

  // What the receiving side would refuse is not sent either.
  Envelope e = Valid();
  e.Payload = nested(500000);
  auto bytes = Marshal(e);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), "envelope: marshal: invalid payload JSON at offset 64: nesting deeper than 64 levels");
}

TEST(EnvelopeTest, DuplicateErrorIsASharedSentinel) {
  const Error wrapped = Wrap("agent: response publish", ErrDuplicateMessage());
  EXPECT_TRUE(Is(wrapped, ErrDuplicateMessage()));
  EXPECT_EQ(ErrDuplicateMessage().message(), "envelope: duplicate message");
  EXPECT_FALSE(Is(Error::New("envelope: duplicate message"), ErrDuplicateMessage()));
}

TEST(EnvelopeTest, TTLIsMilliseconds) {
  Envelope e = Valid();
  e.TTLMillis = 1500;
  EXPECT_EQ(e.TTL(), std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace ombrix::envelope
