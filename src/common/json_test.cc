#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix::json {
namespace {

std::string Nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JSONParseTest, NestingIsBoundedWithoutRecursion) {
  auto ok = Parse(Nested(kMaxDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->IsArray());

  auto deep = Parse(Nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid JSON at offset 64: nesting deeper than 64 levels");

  // Far beyond what a recursive parser survives on a thread's stack, open
  // and closed, objects and arrays mixed.
  std::string mixed;
  for (int i = 0; i < 250000; ++i) mixed += "{\"a\":[";
  EXPECT_FALSE(Parse(mixed).has_value());
  EXPECT_FALSE(Parse(Nested(500000)).has_value());
}

TEST(JSONParseTest, OrdinaryErrorsKeepTheirText) {
  EXPECT_EQ(Parse("{\"a\":").error().message(), "invalid JSON at offset 5: Invalid value.");
  EXPECT_EQ(Parse("{} x").error().message(), "invalid JSON at offset 3: The document root must not be followed by other values.");
  auto v = Parse(R"({"a":[1,{"b":"c"}],"d":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"][1]["b"].GetString(), std::string("c"));
}

}  // namespace
}  // namespace ombrix::json
