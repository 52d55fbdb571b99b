#include "security/single_use_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::security {
namespace {

using Admission = SingleUseGuard::Admission;

Time At(int64_t s) { return Time::FromUnix(s, 0); }

TEST(SingleUseGuardTest, AnIDIsHeldUntilItsExpiryHasPassed) {
  SingleUseGuard g(10);
  EXPECT_EQ(g.Admit("a", At(100), At(40)), Admission::Admitted);
  EXPECT_EQ(g.Admit("a", At(100), At(41)), Admission::Replayed);
  EXPECT_EQ(g.Admit("a", At(200), At(99)), Admission::Replayed) << "another expiry does not make it new";
  EXPECT_EQ(g.Admit("b", At(300), At(100)), Admission::Admitted);
  EXPECT_EQ(g.size(), 2u) << "a is held at its expiry instant";
  EXPECT_EQ(g.Admit("c", At(300), Time::FromUnix(100, 1)), Admission::Admitted);
  EXPECT_EQ(g.size(), 2u) << "a dropped once its expiry passed";
  EXPECT_EQ(g.Admit("a", At(400), Time::FromUnix(100, 1)), Admission::Admitted) << "a new request may reuse it";
}

TEST(SingleUseGuardTest, AFullMemoryRefusesRatherThanForgets) {
  SingleUseGuard g(2);
  EXPECT_EQ(g.Admit("a", At(100), At(0)), Admission::Admitted);
  EXPECT_EQ(g.Admit("b", At(200), At(0)), Admission::Admitted);
  EXPECT_EQ(g.Admit("c", At(300), At(50)), Admission::Full);
  EXPECT_EQ(g.Admit("a", At(100), At(50)), Admission::Replayed) << "nothing was forgotten to make room";
  EXPECT_EQ(g.Admit("c", At(300), At(101)), Admission::Admitted) << "room once a has expired";
  EXPECT_EQ(g.Admit("d", At(300), At(101)), Admission::Full);
}

TEST(SingleUseGuardTest, AClockSteppedBackReopensNothing) {
  SingleUseGuard g(10);
  EXPECT_EQ(g.Admit("a", At(100), At(90)), Admission::Admitted);
  EXPECT_EQ(g.Admit("b", At(500), At(200)), Admission::Admitted);  // drops a
  // The clock goes back to before a's expiry: a must not run again.
  EXPECT_EQ(g.Admit("a", At(100), At(95)), Admission::Forgotten);
  EXPECT_EQ(g.Admit("x", At(99), At(95)), Admission::Forgotten);
  EXPECT_EQ(g.Admit("y", At(101), At(95)), Admission::Admitted) << "only what may have been dropped is refused";
}

TEST(SingleUseGuardTest, ConcurrentAdmissionsAdmitEachIDOnce) {
  SingleUseGuard g(100000);
  std::atomic<int> admitted{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (g.Admit("id-" + std::to_string(i), At(1000), At(0)) == Admission::Admitted) ++admitted;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(admitted.load(), 1000);
}

}  // namespace
}  // namespace ombrix::security
