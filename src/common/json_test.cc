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

TEST(ParseBoundedTest, NestingIsBoundedWithoutRecursion) {
  auto ok = ParseBounded(R"({"a":[{"b":1}],"a":2})", 3);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(ok->IsObject());
  EXPECT_EQ(ok->MemberCount(), 2u);  // duplicates are kept for the decoder to resolve

  EXPECT_EQ(ParseBounded(R"({"a":[{"b":1}]})", 2).error().message(), "invalid JSON at offset 6: nesting deeper than 2 levels");
  // Far deeper than any native stack would take recursively.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(ParseBounded(deep, 64).error().message(), "invalid JSON at offset 64: nesting deeper than 64 levels");
  EXPECT_EQ(ParseBounded("{\"a\":", 64).error().message(), "invalid JSON at offset 5: Invalid value.");
  EXPECT_FALSE(ParseBounded("{} {}", 64));
}

}  // namespace
}  // namespace ombrix::json

namespace ombrix::json {
namespace {

// Every ASCII byte, at every offset of a long string (where the writer scans
// 16 bytes at a time), is written so that a reader gets it back.
TEST(JSONWriteTest, EveryASCIIByteRoundTripsInLongStrings) {
  for (int b = 0; b < 0x80; ++b) {
    for (size_t at : {0, 5, 16, 31, 40}) {
      std::string text(48, 'x');
      text[at] = static_cast<char>(b);
      rapidjson::StringBuffer buf;
      Writer w(buf);
      w.StartArray();
      WriteString(w, text);
      w.EndArray();
      auto doc = Parse(std::string_view(buf.GetString(), buf.GetSize()));
      ASSERT_TRUE(doc.has_value()) << "byte " << b << " at " << at << ": " << buf.GetString();
      ASSERT_EQ(std::string((*doc)[0].GetString(), (*doc)[0].GetStringLength()), text) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace ombrix::json
