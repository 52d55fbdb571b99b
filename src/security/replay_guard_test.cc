#include "security/replay_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::security {
namespace {

TEST(ReplayGuardTest, RemembersForTheWindowOnly) {
  Time now = Time::FromUnix(1000, 0);
  ReplayGuard g(std::chrono::seconds(10), 100, [&now] { return now; });
  EXPECT_TRUE(g.Admit("a"));
  EXPECT_FALSE(g.Admit("a"));
  now = now.Add(std::chrono::seconds(5));
  EXPECT_TRUE(g.Admit("b"));
  now = now.Add(std::chrono::nanoseconds(4999999999));
  EXPECT_FALSE(g.Admit("a")) << "a repeat does not refresh, but the window has not passed";
  now = now.Add(std::chrono::nanoseconds(1));
  EXPECT_TRUE(g.Admit("a"));
  EXPECT_FALSE(g.Admit("b"));
  EXPECT_EQ(g.size(), 2u);
  now = now.Add(std::chrono::seconds(10));
  EXPECT_TRUE(g.Admit("c"));
  EXPECT_EQ(g.size(), 1u) << "expired ids are dropped";
}

TEST(ReplayGuardTest, TheOldestIsDroppedFirstAtTheCap) {
  Time now = Time::FromUnix(1000, 0);
  ReplayGuard g(std::chrono::hours(1), 3, [&now] { return now; });
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(g.Admit(id)) << id;
  EXPECT_EQ(g.size(), 3u);
  EXPECT_TRUE(g.Admit("a")) << "pushed out by d";
  EXPECT_FALSE(g.Admit("c"));
  EXPECT_FALSE(g.Admit("d"));
  // Ids of any length cost one digest and never collide with their prefixes.
  const std::string long_id(1 << 20, 'x');
  EXPECT_TRUE(g.Admit(long_id));
  EXPECT_TRUE(g.Admit(long_id.substr(1)));
  EXPECT_FALSE(g.Admit(long_id));
}

TEST(ReplayGuardTest, ConcurrentCopiesOfOneIDAdmitOnce) {
  ReplayGuard g(std::chrono::minutes(1));
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) admitted += g.Admit("id-" + std::to_string(i)) ? 1 : 0;
      });
    }
  }
  EXPECT_EQ(admitted.load(), 500);
}

}  // namespace
}  // namespace ombrix::security
