#include "nats/outbox_queue.h"

#include <gtest/gtest.h>

namespace ombrix::nats {
namespace {

using Kind = OutboxRecord::Kind;

OutboxRecord Rec(std::string id, Kind kind = Kind::kKeepAll, std::string subject = "s.response",
                 size_t size = 10) {
  return OutboxRecord{kind, std::move(subject), std::string(size, 'x'), std::move(id), ""};
}
// A record that only its stream's acknowledgement confirms.
OutboxRecord Stored(std::string id) {
  OutboxRecord r = Rec(id);
  r.stream_msg_id = "env-" + id;
  return r;
}

std::vector<std::string> Ids(std::vector<OutboxRecord> rs) {
  std::vector<std::string> out;
  for (const OutboxRecord& r : rs) out.push_back(r.message_id);
  return out;
}

TEST(OutboxQueueTest, OverTheBoundsTheOldestGoFirst) {
  struct Case {
    size_t max_records, max_bytes;
    std::vector<std::string> dropped, kept;
  };
  // Each record costs 10 + 10 + 2 = 22 bytes.
  const Case cases[] = {
      {3, 1000, {"r1"}, {"r2", "r3", "r4"}},
      {10, 66, {"r1"}, {"r2", "r3", "r4"}},
      {2, 1000, {"r1", "r2"}, {"r3", "r4"}},
      {10, 1000, {}, {"r1", "r2", "r3", "r4"}},
  };
  for (const Case& c : cases) {
    OutboxQueue q(c.max_records, c.max_bytes);
    std::vector<std::string> dropped;
    for (const char* id : {"r1", "r2", "r3", "r4"}) {
      for (const std::string& d : Ids(q.Add(Rec(id), false))) dropped.push_back(d);
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(q.bytes(), c.kept.size() * 22);
    EXPECT_EQ(Ids(q.TakeAll()), c.kept);
  }
}

TEST(OutboxQueueTest, ARecordLargerThanTheByteBoundIsRefusedAlone) {
  OutboxQueue q(10, 100);
  q.Add(Rec("small"), false);
  EXPECT_EQ(Ids(q.Add(Rec("huge", Kind::kKeepAll, "s.response", 200), false)), std::vector<std::string>{"huge"});
  EXPECT_EQ(Ids(q.TakeAll()), std::vector<std::string>{"small"});
}

TEST(OutboxQueueTest, OnlyTheNewestQueuedRecordOfALatestOnlySubjectIsKept) {
  OutboxQueue q(10, 1000);
  q.Add(Rec("hb1", Kind::kLatestOnly, "s.heartbeat"), false);
  q.Add(Rec("resp1"), false);
  q.Add(Rec("st1", Kind::kLatestOnly, "s.a.state"), false);
  q.Add(Rec("hb2", Kind::kLatestOnly, "s.heartbeat"), false);
  q.Add(Rec("resp2"), false);
  EXPECT_EQ(Ids(q.TakeAll()), (std::vector<std::string>{"resp1", "st1", "hb2", "resp2"}));
}

TEST(OutboxQueueTest, ConfirmForgetsWhatTheBrokerHasAndRequeueResendsTheRestInOrder) {
  OutboxQueue q(10, 1000);
  q.Add(Rec("a"), true, 7);
  q.Add(Rec("hb1", Kind::kLatestOnly, "s.heartbeat"), true, 7);
  q.Add(Rec("b"), true, 7);
  const uint64_t through_b = q.LastInFlight();
  q.Add(Rec("c"), true, 7);
  q.Confirm(through_b - 1);  // a and hb1
  EXPECT_EQ(q.in_flight(), 2u);
  EXPECT_FALSE(q.InFlightBefore(7));
  EXPECT_TRUE(q.InFlightBefore(8));

  // The connection broke: b and c were not confirmed. A newer heartbeat
  // queued meanwhile makes an unconfirmed older one worthless.
  q.Add(Rec("hb2", Kind::kLatestOnly, "s.heartbeat"), false);
  q.Requeue();
  EXPECT_EQ(q.in_flight(), 0u);
  EXPECT_EQ(q.queued(), 3u);
  EXPECT_EQ(q.NextQueued().message_id, "b");
  q.MarkSent(8);
  EXPECT_EQ(q.NextQueued().message_id, "c");
  EXPECT_EQ(q.DropNextQueued().message_id, "c");
  EXPECT_EQ(Ids(q.TakeAll()), (std::vector<std::string>{"b", "hb2"}));
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(OutboxQueueTest, RequeueDropsAnUnconfirmedHeartbeatWhenANewerOneFollowsIt) {
  OutboxQueue q(10, 1000);
  q.Add(Rec("hb1", Kind::kLatestOnly, "s.heartbeat"), true, 1);
  q.Add(Rec("st1", Kind::kLatestOnly, "s.a.state"), true, 1);
  q.Add(Rec("hb2", Kind::kLatestOnly, "s.heartbeat"), true, 1);
  q.Requeue();
  EXPECT_EQ(Ids(q.TakeAll()), (std::vector<std::string>{"st1", "hb2"}));
}

TEST(OutboxQueueTest, AStreamsRecordLeavesOnlyWithItsAcknowledgementWhereverItStands) {
  using std::chrono::steady_clock;
  const steady_clock::time_point t0 = steady_clock::now();
  OutboxQueue q(10, 1000);
  const uint64_t a = q.NextSeq();
  q.Add(Stored("a"), true, 1, t0);
  q.Add(Rec("hb", Kind::kLatestOnly, "s.heartbeat"), true, 1, t0);
  const uint64_t b = q.NextSeq();
  q.Add(Stored("b"), true, 1, t0 + std::chrono::seconds(1));
  q.Add(Rec("plain"), true, 1);
  EXPECT_TRUE(q.PlainInFlight());

  // A ping confirms the plain records only; the stream's stay, in order.
  q.Confirm(q.LastInFlight());
  EXPECT_FALSE(q.PlainInFlight());
  EXPECT_EQ(q.in_flight(), 2u);
  EXPECT_EQ(q.OldestAwaitingStream(), t0);

  // Acknowledged out of order, or after being queued again: each goes.
  EXPECT_TRUE(q.Stored(b));
  EXPECT_FALSE(q.Stored(b));  // a second copy's acknowledgement
  q.Requeue();
  EXPECT_EQ(q.OldestAwaitingStream(), std::nullopt);  // nothing in flight
  q.Add(Stored("c"), false);
  EXPECT_TRUE(q.Stored(a));
  EXPECT_EQ(q.NextQueued().message_id, "c");
  const uint64_t c = q.NextQueuedSeq();
  EXPECT_EQ(q.Take(c)->message_id, "c");  // refused by the stream
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(OutboxQueueTest, TheBoundCountsRecordsInFlightToo) {
  OutboxQueue q(2, 1000);
  q.Add(Rec("a"), true, 1);
  q.Add(Rec("b"), true, 1);
  EXPECT_EQ(Ids(q.Add(Rec("c"), false)), std::vector<std::string>{"a"});
  EXPECT_EQ(q.in_flight(), 1u);
  EXPECT_EQ(q.queued(), 1u);
}

}  // namespace
}  // namespace ombrix::nats
