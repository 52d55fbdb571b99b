#include "agent/output_streamer.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envelope/envelope.h"

namespace ombrix::agent {
namespace {

using namespace std::chrono_literals;

// Collects what the streamer publishes; can hold the publisher (a broker
// slower than the output).
class Broker {
 public:
  ChunkPublisher Publisher() {
    return [this](const messages::CommandOutput& out) {
      MutexLock lock(mu_);
      while (held_) cv_.Wait(lock);
      got_.push_back(out);
      cv_.NotifyAll();
      return Error();
    };
  }
  void Hold(bool on) {
    MutexLock lock(mu_);
    held_ = on;
    cv_.NotifyAll();
  }
  bool WaitFor(size_t n, Duration limit = 10s) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got_.size() < n) {
      if (!cv_.WaitUntil(lock, until) && std::chrono::steady_clock::now() >= until) return false;
    }
    return true;
  }
  std::vector<messages::CommandOutput> got() {
    MutexLock lock(mu_);
    return got_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
  std::vector<messages::CommandOutput> got_ GUARDED_BY(mu_);
};

TEST(OutputStreamerTest, PiecesAreCutBySizeCarryTheirStreamAndEndWithTheLastMessage) {
  Broker broker;
  StreamerOptions opts;
  opts.ChunkBytes = 4;
  opts.Interval = 1h;  // only size and Finish cut here
  OutputStreamer s(opts, "m1", "web-01", broker.Publisher(), nullptr);
  s.Write(exec::OutputStream::kStdout, "0123456789");
  s.Write(exec::OutputStream::kStderr, "ab");
  const auto sum = s.Finish();
  const auto got = broker.got();
  ASSERT_EQ(got.size(), 5u);
  const struct {
    const char* stream;
    const char* data;
  } want[] = {{"stdout", "0123"}, {"stdout", "4567"}, {"stdout", "89"}, {"stderr", "ab"}, {"", ""}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].MessageID, "m1");
    EXPECT_EQ(got[i].AgentID, "web-01");
    EXPECT_EQ(got[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(got[i].Stream, want[i].stream) << i;
    EXPECT_EQ(got[i].Data, want[i].data) << i;
    EXPECT_EQ(got[i].Last, i == 4);
  }
  EXPECT_EQ(sum.messages, 5);
  EXPECT_EQ(sum.dropped_chunks, 0);
  EXPECT_EQ(s.Finish().messages, 5) << "a second Finish publishes nothing";
  EXPECT_EQ(broker.got().size(), 5u);
}

TEST(OutputStreamerTest, ASmallPieceGoesOutAfterTheInterval) {
  Broker broker;
  StreamerOptions opts;
  opts.Interval = 20ms;
  OutputStreamer s(opts, "m1", "web-01", broker.Publisher(), nullptr);
  s.Write(exec::OutputStream::kStdout, "line 1\n");
  ASSERT_TRUE(broker.WaitFor(1));
  EXPECT_EQ(broker.got()[0].Data, "line 1\n");
  EXPECT_FALSE(broker.got()[0].Last);
  s.Finish();
}

TEST(OutputStreamerTest, ASlowBrokerCostsCountedGapsNeitherMemoryNorTheWriter) {
  Broker broker;
  broker.Hold(true);
  StreamerOptions opts;
  opts.ChunkBytes = 1024;
  opts.MaxQueued = 2;
  opts.FinishWait = 10s;
  OutputStreamer s(opts, "m1", "web-01", broker.Publisher(), nullptr);
  const std::string block(1024, 'x');
  constexpr int kBlocks = 1000;  // 1 MiB through a queue of two pieces
  for (int i = 0; i < kBlocks; ++i) s.Write(exec::OutputStream::kStdout, block);  // returns although nothing is sent
  broker.Hold(false);
  const auto sum = s.Finish();
  const auto got = broker.got();
  ASSERT_FALSE(got.empty());
  ASSERT_TRUE(got.back().Last);
  int64_t sent_bytes = 0;
  int64_t prev = 0;
  int64_t gaps = 0;
  for (const auto& m : got) {
    EXPECT_GT(m.Seq, prev) << "in order";
    gaps += m.Seq - prev - 1;
    prev = m.Seq;
    sent_bytes += static_cast<int64_t>(m.Data.size());
  }
  EXPECT_GT(sum.dropped_chunks, 0);
  EXPECT_EQ(gaps, sum.dropped_chunks) << "each dropped piece is a missing sequence number";
  EXPECT_EQ(got.back().DroppedChunks, sum.dropped_chunks);
  EXPECT_EQ(got.back().DroppedBytes, sum.dropped_bytes);
  EXPECT_EQ(sent_bytes + sum.dropped_bytes, int64_t{kBlocks} * 1024);
  EXPECT_LE(got.size(), opts.MaxQueued + 4) << "what waited is bounded by the queue";
}

TEST(OutputStreamerTest, PiecesFitTheBrokersMaximumPayload) {
  const std::string id(36, 'i');
  for (const int64_t max : {int64_t{1} << 20, int64_t{4096}, int64_t{600}}) {
    const size_t n = FitChunkBytes(1 << 20, max, "ombrix.prod", id, "web-01");
    ASSERT_GT(n, 0u) << max;
    messages::CommandOutput out;
    out.MessageID = id;
    out.AgentID = "web-01";
    out.Seq = 1'000'000'000;
    out.Stream = "stderr";
    out.Data = std::string(n, '\xff');
    auto frame = envelope::Marshal(
        envelope::New(*messages::Marshal(out), "ombrix.prod", {envelope::WithCorrelationID(id)}));
    ASSERT_TRUE(frame.has_value());
    EXPECT_LE(static_cast<int64_t>(frame->size()), max);
    EXPECT_GT(static_cast<int64_t>(frame->size()), max - 400) << "and use most of it";
  }
  EXPECT_EQ(FitChunkBytes(32768, 1 << 20, "ombrix.prod", id, "web-01"), 32768u);
  EXPECT_EQ(FitChunkBytes(32768, 0, "ombrix.prod", id, "web-01"), 32768u) << "no known bound";
  EXPECT_EQ(FitChunkBytes(32768, 100, "ombrix.prod", id, "web-01"), 0u);
}

}  // namespace
}  // namespace ombrix::agent
