#include "nats/stream_ack.h"

#include <gtest/gtest.h>

namespace ombrix::nats {
namespace {

using Kind = StreamAck::Kind;

TEST(StreamAckTest, StoredRetryAndRefusedAnswers) {
  struct Case {
    std::string body;
    Kind kind;
    uint64_t seq;
    bool duplicate;
    std::string error;
  };
  const Case cases[] = {
      {R"({"stream":"OMBRIX_RESPONSES_prod","seq":7})", Kind::kStored, 7, false, ""},
      {R"({"stream":"OMBRIX_RESPONSES_prod","seq":7,"duplicate":true,"domain":"hub"})", Kind::kStored, 7, true, ""},
      {R"({"error":{"code":503,"err_code":10008,"description":"JetStream system temporarily unavailable"}})",
       Kind::kRetry, 0, false, "503 JetStream system temporarily unavailable"},
      {R"({"error":{"code":400,"err_code":10077,"description":"maximum messages exceeded"},"stream":"S"})",
       Kind::kRefused, 0, false, "400 maximum messages exceeded"},
  };
  for (const Case& c : cases) {
    Result<StreamAck> ack = ParseStreamAck(c.body);
    ASSERT_TRUE(ack) << c.body << ": " << ack.error().message();
    EXPECT_EQ(ack->kind, c.kind) << c.body;
    EXPECT_EQ(ack->seq, c.seq) << c.body;
    EXPECT_EQ(ack->duplicate, c.duplicate) << c.body;
    EXPECT_EQ(ack->error, c.error) << c.body;
  }
}

TEST(StreamAckTest, WhatIsNoAcknowledgementIsAnError) {
  const std::vector<std::string> bodies = {
      "", "[]", "{}", R"({"seq":1})", R"({"error":"busy"})", R"({"stream":1})", R"({"seq":-1,"stream":"S"})",
      std::string(70000, ' ') + "{}", std::string(200, '[')};
  for (const std::string& body : bodies) {
    EXPECT_FALSE(ParseStreamAck(body)) << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace ombrix::nats
