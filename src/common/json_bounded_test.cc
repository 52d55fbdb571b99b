#include <gtest/gtest.h>

#include <string>

#include "common/json.h"

namespace ombrix::json {
namespace {

TEST(ParseBoundedTest, NestingIsBoundedWithoutRecursion) {
  auto ok = ParseBounded(R"({"a":[{"b":1}],"a":2})", 3);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(ok->IsObject());
  EXPECT_EQ(ok->MemberCount(), 2u);  // duplicates are kept for the decoder to resolve

  EXPECT_EQ(ParseBounded(R"({"a":[{"b":1}]})", 2).error().message(), "invalid JSON at offset 6: nesting deeper than 2");
  // Far deeper than any native stack would take recursively.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(ParseBounded(deep, 64).error().message(), "invalid JSON at offset 64: nesting deeper than 64");
  EXPECT_EQ(ParseBounded("{\"a\":", 64).error().message(), "invalid JSON at offset 5: Invalid value.");
  EXPECT_FALSE(ParseBounded("{} {}", 64));
}

}  // namespace
}  // namespace ombrix::json
