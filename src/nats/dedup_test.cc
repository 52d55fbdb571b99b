#include "nats/dedup.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <thread>

#include "common/encoding.h"
#include "nats/fake_clock_test.h"

namespace ombrix::nats {
namespace {

config::DedupConfig Cfg(int64_t max = 100000) {
  return config::DedupConfig{
      .Enabled = true, .WindowDuration = 5min, .MaxEntries = max, .CleanupInterval = 30s, .PerSubjectOverrides = {}};
}

TEST(DedupTest, KeyIsSha256OfLengthPrefixedFields) {
  // 00000003 "a.b" 00000001 "c"
  const std::string input = std::string("\0\0\0\3a.b\0\0\0\1c", 12);
  unsigned char want[32];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), want, &len, EVP_sha256(), nullptr);
  const Dedup::Key key = Dedup::keyOf("a.b", "c");
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), 32)),
            HexEncode(std::string_view(reinterpret_cast<const char*>(want), 32)));
  EXPECT_NE(Dedup::keyOf("a.b", "c"), Dedup::keyOf("a", ".bc"));
}

TEST(DedupTest, WindowEndsExactlyAndExpiredLookupRemoves) {
  FakeClock clock;
  Dedup d(Cfg(), clock.fn());
  d.Record("s", "id");
  EXPECT_TRUE(d.IsDuplicate("s", "id"));
  EXPECT_FALSE(d.IsDuplicate("other", "id")) << "a different subject is a different entry";
  clock.Advance(5min - 1ns);
  EXPECT_TRUE(d.IsDuplicate("s", "id"));
  clock.Advance(1ns);
  EXPECT_FALSE(d.IsDuplicate("s", "id"));
  EXPECT_EQ(d.size(), 0u);
}

TEST(DedupTest, RecordAgainRestartsTheWindowAndRefreshesPlace) {
  FakeClock clock;
  Dedup d(Cfg(2), clock.fn());
  d.Record("s", "a");
  d.Record("s", "b");
  clock.Advance(4min);
  d.Record("s", "a");  // a is now the most recent; b will be dropped next
  clock.Advance(2min);
  EXPECT_TRUE(d.IsDuplicate("s", "a")) << "window restarted at the second Record";
  d.Record("s", "c");
  EXPECT_FALSE(d.IsDuplicate("s", "b"));
  EXPECT_TRUE(d.IsDuplicate("s", "a"));
  EXPECT_TRUE(d.IsDuplicate("s", "c"));
}

TEST(DedupTest, SizeBoundDropsLeastRecentlyRecorded) {
  FakeClock clock;
  Dedup d(Cfg(2), clock.fn());
  d.Record("s", "1");
  d.Record("s", "2");
  EXPECT_TRUE(d.IsDuplicate("s", "1"));  // asking does not refresh
  d.Record("s", "3");
  EXPECT_FALSE(d.IsDuplicate("s", "1"));
  EXPECT_TRUE(d.IsDuplicate("s", "2"));
  EXPECT_TRUE(d.IsDuplicate("s", "3"));
  EXPECT_EQ(d.size(), 2u);
}

TEST(DedupTest, OverridesLongestPrefixWinsBytewise) {
  config::DedupConfig cfg = Cfg();
  cfg.PerSubjectOverrides = {{"ombrix.prod.agent", 1min},
                             {"ombrix.prod.agent.web-01", 10min},
                             {"ombrix.prod.agent.web-01", 20min},  // equally long: the first wins
                             {"ombrix.prod.x", 2min}};
  Dedup d(cfg, nullptr);
  EXPECT_EQ(d.windowFor("ombrix.prod.agent.web-01.response"), 10min);
  EXPECT_EQ(d.windowFor("ombrix.prod.agent.web-02.response"), 1min);
  EXPECT_EQ(d.windowFor("ombrix.prod.agents.x"), 1min) << "not bound to token boundaries";
  EXPECT_EQ(d.windowFor("ombrix.prod.events"), 5min);
  EXPECT_EQ(d.windowFor("ombrix.prod"), 5min);
}

TEST(DedupTest, SweepRemovesExpiredEntriesBehindLiveOnes) {
  FakeClock clock;
  config::DedupConfig cfg = Cfg();
  cfg.PerSubjectOverrides = {{"long.", 1h}, {"short.", 1min}};
  Dedup d(cfg, clock.fn());
  d.Record("long.a", "1");
  d.Record("short.a", "2");
  d.Record("long.b", "3");
  d.Record("short.b", "4");
  clock.Advance(1min);
  d.purgeExpired();
  EXPECT_EQ(d.size(), 2u);
  EXPECT_TRUE(d.IsDuplicate("long.a", "1"));
  EXPECT_TRUE(d.IsDuplicate("long.b", "3"));
}

TEST(DedupTest, SweepThreadRunsAndStops) {
  config::DedupConfig cfg = Cfg();
  cfg.WindowDuration = 1ms;
  cfg.CleanupInterval = 5ms;
  Dedup d(cfg);  // real clock
  d.Stop();      // without Start: nothing
  d.Start();
  d.Start();  // one thread only
  d.Record("s", "1");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (d.size() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);  // the sweep is what is under test
  }
  EXPECT_EQ(d.size(), 0u);
  d.Stop();
  d.Stop();
  d.Start();  // may start again after Stop
  d.Stop();
}

// Random operations against a plain reference model: catches index and
// recency-list bookkeeping faults (deletion inside probe chains, reuse of
// freed slots, growth).
TEST(DedupTest, MatchesAReferenceModel) {
  FakeClock clock;
  config::DedupConfig cfg = Cfg(40);
  cfg.PerSubjectOverrides = {{"b", 2min}};
  Dedup d(cfg, clock.fn());
  struct Ref {
    std::string subject, id;
    Time expiry;
  };
  std::vector<Ref> ref;  // front: least recently recorded
  auto find = [&](const std::string& s, const std::string& id) {
    return std::find_if(ref.begin(), ref.end(), [&](const Ref& r) { return r.subject == s && r.id == id; });
  };
  std::mt19937 rng(12345);
  for (int step = 0; step < 200000; ++step) {
    const std::string subject = (rng() % 2) ? "a" : "b";
    const std::string id = std::to_string(rng() % 97);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        auto it = find(subject, id);
        bool want = false;
        if (it != ref.end()) {
          want = clock.now() < it->expiry;
          if (!want) ref.erase(it);
        }
        ASSERT_EQ(d.IsDuplicate(subject, id), want) << step;
        break;
      }
      case 3:
      case 4:
      case 5: {
        const Time expiry = clock.now().Add(subject == "b" ? 2min : 5min);
        if (auto it = find(subject, id); it != ref.end()) ref.erase(it);
        ref.push_back({subject, id, expiry});
        if (ref.size() > 40) ref.erase(ref.begin());
        d.Record(subject, id);
        break;
      }
      case 6:
        clock.Advance(std::chrono::seconds(rng() % 20));
        break;
      case 7:
        if (rng() % 16 == 0) {
          std::erase_if(ref, [&](const Ref& r) { return r.expiry <= clock.now(); });
          d.purgeExpired();
        }
        break;
    }
    ASSERT_EQ(d.size(), ref.size()) << step;
  }
}

TEST(DedupTest, ConcurrentUse) {
  Dedup d(Cfg(64));
  d.Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i % 100);
        if (!d.IsDuplicate("s", id)) d.Record("s", id);
      }
    });
  }
  for (auto& th : threads) th.join();
  d.Stop();
  EXPECT_LE(d.size(), 64u);
}

}  // namespace
}  // namespace ombrix::nats
