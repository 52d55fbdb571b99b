#include "nats/endpoint_state.h"

#include <gtest/gtest.h>

namespace ombrix::nats {
namespace {

TEST(EndpointStateTest, FreshState) {
  EndpointState s("nats://a:4222");
  natsstatus::EndpointSnapshot snap = s.Snapshot();
  EXPECT_EQ(natsstatus::MarshalJSON(snap),
            R"({"url":"nats://a:4222","status":"unknown","circuit":"closed","failure_count":0,)"
            R"("success_count":0,"latency_p50_ms":0,"latency_p99_ms":0})");
}

TEST(EndpointStateTest, Percentiles) {
  const struct {
    std::vector<Duration> samples;
    int64_t p50, p99;
  } cases[] = {
      {{3ms}, 3, 3},
      {{1ms, 5ms}, 5, 5},  // upper middle for an even count
      {{1900us}, 1, 1},    // truncated to whole milliseconds
      {{9ms, 1ms, 5ms}, 5, 9},
      {{-1ms}, 0, 0},  // negative samples are ignored
  };
  for (const auto& c : cases) {
    EndpointState s("u");
    for (Duration d : c.samples) s.RecordRTT(d);
    natsstatus::EndpointSnapshot snap = s.Snapshot();
    EXPECT_EQ(snap.LatencyP50Ms, c.p50) << c.samples.size();
    EXPECT_EQ(snap.LatencyP99Ms, c.p99) << c.samples.size();
  }
}

TEST(EndpointStateTest, RingKeepsTheLatest64) {
  EndpointState s("u");
  // 1000 ms first, then 69 samples of 1..69 ms: the large one falls out.
  s.RecordRTT(1000ms);
  for (int i = 1; i < 70; ++i) s.RecordRTT(std::chrono::milliseconds(i));
  natsstatus::EndpointSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.LatencyP99Ms, 69);
  EXPECT_EQ(snap.LatencyP50Ms, 6 + 32);  // samples 6..69, index 32
}

TEST(EndpointStateTest, StatusTimesAndCounts) {
  EndpointState s("u");
  const Time t1 = Time::FromUnix(100, 0), t2 = Time::FromUnix(200, 0), t3 = Time::FromUnix(300, 0);
  s.SetStatus("connecting", t1);
  natsstatus::EndpointSnapshot snap = s.Snapshot();
  EXPECT_FALSE(snap.LastConnected.has_value());
  EXPECT_FALSE(snap.LastDisconnect.has_value());
  s.SetStatus("connected", t1);
  s.SetStatus("failed", t2);
  s.SetStatus("disconnected", t3);
  s.RecordFailure(Error::New("boom"));
  s.RecordFailure(Error());  // counted, keeps the message
  s.RecordSuccess();
  snap = s.Snapshot();
  EXPECT_EQ(snap.Status, "disconnected");
  EXPECT_EQ(snap.LastConnected, t1);
  EXPECT_EQ(snap.LastDisconnect, t3);
  EXPECT_EQ(snap.LastError, "boom");
  EXPECT_EQ(snap.FailureCount, 2);
  EXPECT_EQ(snap.SuccessCount, 1);
}

}  // namespace
}  // namespace ombrix::nats
