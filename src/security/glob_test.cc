#include "security/glob.h"

#include <gtest/gtest.h>

namespace ombrix::security {
namespace {

struct Case {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(GlobTest, Matches) {
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"a[^a][^a][^a]b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "x", true},
      {"[\\-x]", "-", true},
      {"[\\-x]", "a", false},
      {"[a/]", "/", true} /* a class may match a slash */,
      {"*x", "xxx", true},
      {"*", "/usr/bin/ls", false},
      {"/usr/bin/*", "/usr/bin/ls", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    auto m = GlobMatch(c.pattern, c.name);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " vs " << c.name;
    EXPECT_FALSE(CheckGlob(c.pattern)) << c.pattern;
  }
}

TEST(GlobTest, SyntaxErrorsAreFoundWhereverTheMatchStops) {
  const Case cases[] = {
      {"[]a]", "]", false}, {"[-]", "-", false},  {"[x-]", "x", false},   {"[x-]", "-", false},
      {"[x-]", "z", false}, {"[-x]", "x", false}, {"[-x]", "-", false},   {"[-x]", "a", false},
      {"\\", "a", false},   {"[a-b-c]", "a", false}, {"[", "a", false},   {"[^", "a", false},
      {"[^bc", "a", false}, {"a[", "a", false},   {"a[", "ab", false},    {"a[", "x", false},
      {"a/b[", "x", false}, {"*x[", "a", false},  {"[]", "", false},      {"[^]", "x", false},
      {"x*\\", "xy", false}, {"[\xff]", "a", false},
  };
  for (const auto& c : cases) {
    auto m = GlobMatch(c.pattern, c.name);
    ASSERT_FALSE(m.has_value()) << c.pattern;
    EXPECT_TRUE(Is(m.error(), ErrBadPattern()));
    EXPECT_EQ(m.error().message(), "syntax error in pattern");
    EXPECT_TRUE(Is(CheckGlob(c.pattern), ErrBadPattern())) << c.pattern;
  }
}

}  // namespace
}  // namespace ombrix::security
