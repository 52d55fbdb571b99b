#include "common/gotext.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ombrix {
namespace {

TEST(QuoteTest, EscapesLikeTheProtocolTexts) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\xff", R"("\xff")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\n\r\v\f\a\b", R"("\n\r\v\f\a\b")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, MatchesTheDurationTextForm) {
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {90s, "1m30s"},         {2500ms, "2.5s"},       {500ms, "500ms"},       {1us, "1\xc2\xb5s"},
      {0s, "0s"},             {-1s, "-1s"},           {1h, "1h0m0s"},         {1500us, "1.5ms"},
      {100ns, "100ns"},       {30s, "30s"},           {168h, "168h0m0s"},     {Duration(1), "1ns"},
      {Duration::min(), "-2562047h47m16.854775808s"}, {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatFloatTest, ShortestWithExponentOutsideTheUsualRange) {
  const struct {
    double v;
    std::string want;
  } cases[] = {
      {0.2, "0.2"},     {2, "2"},          {1e6, "1e+06"},        {1e-5, "1e-05"},   {123456, "123456"},
      {0.0001, "0.0001"}, {-1.5, "-1.5"},  {1234567, "1.234567e+06"}, {0, "0"},     {1e21, "1e+21"},
      {NAN, "NaN"},     {INFINITY, "+Inf"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
  EXPECT_EQ(FormatFloatFixed(0.6), "0.600000");
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
}

TEST(ParseDurationTest, AcceptsTheDurationSyntax) {
  const struct {
    std::string in;
    Duration want;
  } cases[] = {
      {"1h30m", 90min},  {"2.5s", 2500ms}, {"100ms", 100ms}, {"1us", 1us},     {"1\xc2\xb5s", 1us},
      {"1\xce\xbcs", 1us}, {"0", 0s},      {"-1s", -1s},     {"+5m", 5min},    {".5s", 500ms},
      {"1.s", 1s},       {"30ns", 30ns},   {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDurationTest, RejectsWithTheReason) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"30", "time: missing unit in duration \"30\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ParseNumberTest, IntegersWithBasePrefixesAndUnderscores) {
  const struct {
    std::string in;
    int64_t want;
  } ok[] = {{"42", 42}, {"-7", -7}, {"0x1F", 31}, {"0o17", 15}, {"017", 15}, {"0b101", 5},
            {"1_000", 1000}, {"0", 0}, {"+3", 3}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : ok) {
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* bad : {"", "abc", "1__0", "_1", "1_", "08", "0x", "1.5", "9223372036854775808", " 1"}) {
    EXPECT_FALSE(ParseInt(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseInt("abc").error().message(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("-1").has_value());
}

TEST(ParseNumberTest, BoolsAndFloats) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  EXPECT_EQ(*ParseFloat("0.2"), 0.2);
  EXPECT_EQ(*ParseFloat("-1e3"), -1000);
  EXPECT_EQ(*ParseFloat(".5"), 0.5);
  EXPECT_TRUE(std::isinf(*ParseFloat("+Inf")));
  for (const char* bad : {"", "abc", "1.5x", "--1", "e5"}) EXPECT_FALSE(ParseFloat(bad).has_value()) << bad;
}

}  // namespace
}  // namespace ombrix
