#include "platform/memory.h"

#include <gtest/gtest.h>

namespace ombrix::platform {
namespace {

TEST(ParseMeminfo, UsedIsTotalMinusAvailable) {
  auto m = ParseMeminfo(
      "MemTotal:        4000 kB\n"
      "MemFree:          500 kB\n"
      "MemAvailable:    1000 kB\n"
      "Buffers:          100 kB\n"
      "HugePages_Total:    0\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->TotalBytes, 4000u * 1024);
  EXPECT_EQ(m->AvailableBytes, 1000u * 1024);
  EXPECT_EQ(m->UsedBytes, 3000u * 1024);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 75.0);
}

TEST(ParseMeminfo, OddFigures) {
  // Available above total (seen under some container file systems): nothing used.
  auto over = ParseMeminfo("MemTotal: 100 kB\nMemAvailable: 200 kB\n");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->UsedBytes, 0u);
  EXPECT_EQ(over->UsedPercent, 0.0);
  auto zero = ParseMeminfo("MemTotal: 0 kB\nMemAvailable: 0 kB");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->UsedPercent, 0.0);
}

TEST(ParseMeminfo, Errors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MemTotal: 100 kB\nMemFree: 50 kB\n", "meminfo: MemAvailable missing"},
      {"MemAvailable: 100 kB\n", "meminfo: MemTotal missing"},
      {"MemTotal: lots kB\nMemAvailable: 1 kB\n", "meminfo: malformed MemTotal value"},
      {"MemTotal: 1 MB\nMemAvailable: 1 kB\n", "meminfo: malformed MemTotal value"},
      {"MemTotal: 1 kB\nMemAvailable: 18446744073709551615 kB\n", "meminfo: malformed MemAvailable value"},
  };
  for (const auto& [text, want] : cases) {
    auto m = ParseMeminfo(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message(), want);
  }
}

TEST(ReadMemory, RealMachine) {
  auto m = ReadMemory();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_GT(m->TotalBytes, 0u);
  EXPECT_GE(m->UsedPercent, 0.0);
  EXPECT_LE(m->UsedPercent, 100.0);
}

}  // namespace
}  // namespace ombrix::platform
