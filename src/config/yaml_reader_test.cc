#include "config/yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ombrix::config {
namespace {

TEST(ResolvePlainScalarTest, FollowsTheCoreSchema) {
  for (const char* null_text : {"", "~", "null", "Null", "NULL"}) {
    EXPECT_TRUE(ResolvePlainScalar(null_text).IsNull()) << null_text;
  }
  const std::pair<const char*, bool> bools[] = {{"true", true},   {"True", true},   {"TRUE", true},
                                                {"false", false}, {"False", false}, {"FALSE", false}};
  for (const auto& [text, want] : bools) {
    const Node n = ResolvePlainScalar(text);
    ASSERT_EQ(n.type, Node::Type::Bool) << text;
    EXPECT_EQ(n.boolean, want) << text;
  }
  const std::pair<const char*, int64_t> ints[] = {{"0", 0},       {"017", 17},    {"+12", 12},     {"-3", -3},
                                                  {"0o17", 15},   {"0x1F", 31},   {"0xff", 255},
                                                  {"9223372036854775807", INT64_MAX},
                                                  {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : ints) {
    const Node n = ResolvePlainScalar(text);
    ASSERT_EQ(n.type, Node::Type::Int) << text;
    EXPECT_EQ(n.integer, want) << text;
  }
  const std::pair<const char*, double> floats[] = {{"1.5", 1.5},  {".5", 0.5},  {"1.", 1.0},  {"-2e3", -2000},
                                                   {"1E-2", 0.01}, {"+.25", 0.25}, {"9223372036854775808", 9223372036854775808.0}};
  for (const auto& [text, want] : floats) {
    const Node n = ResolvePlainScalar(text);
    ASSERT_EQ(n.type, Node::Type::Float) << text;
    EXPECT_EQ(n.number, want) << text;
  }
  EXPECT_TRUE(std::isinf(ResolvePlainScalar(".inf").number));
  EXPECT_LT(ResolvePlainScalar("-.Inf").number, 0);
  EXPECT_TRUE(std::isnan(ResolvePlainScalar(".NaN").number));
  // YAML 1.1 forms and other near misses stay text.
  for (const char* text : {"yes", "no", "on", "off", "y", "tRUE", "1_000", "0b101", "-0x1", "0x", "1e", "e3", ".",
                           "30s", "1.2.3", "0o8", "inf", "nan", "2026-01-31"}) {
    const Node n = ResolvePlainScalar(text);
    EXPECT_EQ(n.type, Node::Type::Text) << text;
    EXPECT_EQ(n.text, text);
  }
}

TEST(ParseYAMLDocumentTest, KeepsPlainAndQuotedApart) {
  Result<Node> doc = ParseYAMLDocument("a: true\nb: 'true'\nc: \"30\"\nd: !!str 30\ne: 30\n1: x\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->entries.at("a").type, Node::Type::Bool);
  EXPECT_EQ(doc->entries.at("b").type, Node::Type::Text);
  EXPECT_EQ(doc->entries.at("c").type, Node::Type::Text);
  EXPECT_EQ(doc->entries.at("d").type, Node::Type::Text);
  EXPECT_EQ(doc->entries.at("e").type, Node::Type::Int);
  EXPECT_EQ(doc->entries.at("1").text, "x");  // keys are their text
}

TEST(ParseYAMLDocumentTest, ExpandsAliasesWithinTheBudget) {
  Result<Node> doc = ParseYAMLDocument("base: &b {x: 1}\ncopy: *b\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->entries.at("copy").entries.at("x").integer, 1);

  std::string wide = "a: [";
  for (size_t i = 0; i < kMaxYAMLNodes; ++i) wide += i ? ",1" : "1";
  wide += "]\n";
  Result<Node> big = ParseYAMLDocument(wide);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("more than 100000 nodes"), std::string::npos) << big.error().message();
}

TEST(ParseYAMLDocumentTest, OnlyTheFirstDocumentCounts) {
  Result<Node> doc = ParseYAMLDocument("a: 1\n---\n- not: read\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->entries.size(), 1u);
}

TEST(ParseYAMLDocumentTest, MappingKeysMustBeScalars) {
  EXPECT_FALSE(ParseYAMLDocument("? [a]\n: b\n"));
  EXPECT_FALSE(ParseYAMLDocument("? {a: 1}\n: b\n"));
}

}  // namespace
}  // namespace ombrix::config
