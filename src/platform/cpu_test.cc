#include "platform/cpu.h"

#include <gtest/gtest.h>

#include "platform/read_file.h"
#include "platform/test_tree.h"
#include "platform/text.h"

namespace ombrix::platform {
namespace {

// Columns: user nice system idle iowait irq softirq steal guest guest_nice.
constexpr std::string_view kStat =
    "cpu  100 10 50 800 40 5 5 0 30 3\n"
    "cpu0 50 5 25 400 20 2 3 0 15 1\n"
    "intr 12345 0 0\n";

TEST(ParseProcStat, SumsTheAggregateLineWithoutGuestColumns) {
  auto t = ParseProcStat(kStat);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Total, 1010u);  // guest 30 and guest_nice 3 are already in user/nice
  EXPECT_EQ(t->Idle, 840u);

  // A kernel old enough to print only four counters.
  auto old = ParseProcStat("cpu 1 2 3 4\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Total, 10u);
  EXPECT_EQ(old->Idle, 4u);
}

TEST(ParseProcStat, Errors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cpu0 1 2 3 4\nintr 1\n", "stat: no aggregate cpu line"},
      {"", "stat: no aggregate cpu line"},
      {"cpu 1 2 3\n", "stat: cpu line has fewer than four counters"},
      {"cpu 1 2 x 4\n", "stat: malformed cpu counter \"x\""},
      {"cpu 18446744073709551615 1 0 0\n", "stat: cpu counters overflow"},
  };
  for (const auto& [text, want] : cases) {
    auto t = ParseProcStat(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message(), want);
  }
}

TEST(BusyPercent, IntervalsZeroDeltaAndBackwardsCounters) {
  EXPECT_DOUBLE_EQ(*BusyPercent({1000, 800}, {1200, 850}), 75.0);
  EXPECT_DOUBLE_EQ(*BusyPercent({1000, 800}, {1100, 900}), 0.0);  // all idle
  EXPECT_DOUBLE_EQ(*BusyPercent({1000, 800}, {1000, 800}), 0.0);  // no time passed
  EXPECT_FALSE(BusyPercent({1000, 800}, {900, 700}));             // total went back
  EXPECT_FALSE(BusyPercent({1000, 800}, {1100, 1000}));           // busy went back (idle grew more than total)
}

std::string StatLine(uint64_t busy, uint64_t idle) {
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
}

TEST(CPUSampler, ComparesWithThePreviousSampleAndNeverFailsOnBadIntervals) {
  TestTree tree;
  const std::string path = tree.Write("stat", StatLine(100, 900));
  CPUSampler s(path);  // the first sample is the constructor's

  tree.Write("stat", StatLine(130, 970));
  EXPECT_DOUBLE_EQ(*s.Sample(), 30.0);

  tree.Write("stat", StatLine(130, 970));  // no time passed: 0, baseline kept
  EXPECT_DOUBLE_EQ(*s.Sample(), 0.0);
  tree.Write("stat", StatLine(180, 1020));
  EXPECT_DOUBLE_EQ(*s.Sample(), 50.0);

  tree.Write("stat", StatLine(10, 10));  // counters reset: 0 and a new baseline
  EXPECT_DOUBLE_EQ(*s.Sample(), 0.0);
  tree.Write("stat", StatLine(20, 100));
  EXPECT_DOUBLE_EQ(*s.Sample(), 10.0);

  tree.Write("stat", "garbage\n");  // a failure keeps the baseline
  auto bad = s.Sample();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stat: no aggregate cpu line");
  tree.Write("stat", StatLine(60, 160));
  EXPECT_DOUBLE_EQ(*s.Sample(), 40.0);
}

TEST(CPUSampler, UnreadableAtConstructionStartsTheBaselineLater) {
  TestTree tree;
  CPUSampler s(tree.Path("stat"));
  auto missing = s.Sample();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + tree.Path("stat") + ": No such file or directory");
  tree.Write("stat", StatLine(10, 10));
  EXPECT_DOUBLE_EQ(*s.Sample(), 0.0);
  tree.Write("stat", StatLine(20, 20));
  EXPECT_DOUBLE_EQ(*s.Sample(), 50.0);
}

TEST(CPUSampler, RealMachine) {
  CPUSampler s;
  for (int i = 0; i < 3; ++i) {
    auto pct = s.Sample();
    ASSERT_TRUE(pct) << pct.error().message();
    EXPECT_GE(*pct, 0.0);
    EXPECT_LE(*pct, 100.0);
  }
}

// Counts the CPUs of the kernel's online list ("0-3,6,8-9").
int CountOnline(std::string_view list) {
  int n = 0;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view range = list.substr(start, comma - start);
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
      ++n;
    } else {
      n += static_cast<int>(*ParseDecimal(range.substr(dash + 1)) - *ParseDecimal(range.substr(0, dash)) + 1);
    }
    start = comma + 1;
  }
  return n;
}

TEST(LogicalCPUCount, MatchesTheKernelsOnlineList) {
  auto online = ReadFile("/sys/devices/system/cpu/online");
  if (!online) GTEST_SKIP() << online.error().message();
  auto n = LogicalCPUCount();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, CountOnline(TrimSpace(*online)));
}

}  // namespace
}  // namespace ombrix::platform
