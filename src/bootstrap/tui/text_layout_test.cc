#include "bootstrap/tui/text_layout.h"

#include <gtest/gtest.h>

namespace ombrix::bootstrap::tui {
namespace {

using Lines = std::vector<std::string>;

TEST(TextLayoutTest, WrapsAtSpacesByColumns) {
  EXPECT_EQ(WrapText("OS: linux   Distro: x", 40), Lines{"OS: linux   Distro: x"});  // fits: spacing kept
  EXPECT_EQ(WrapText("a\nb c", 10), (Lines{"a", "b c"}));
  EXPECT_EQ(WrapText("aaa bbb  ccc", 7), (Lines{"aaa bbb", "ccc"}));
  EXPECT_EQ(WrapText("abcdefghij", 4), (Lines{"abcd", "efgh", "ij"}));
  // An em dash is three bytes and one column.
  EXPECT_EQ(WrapText("a — b — c", 5), (Lines{"a — b", "— c"}));
  EXPECT_EQ(WrapText("", 5), Lines{""});
  EXPECT_EQ(WrapText("ab", 0), (Lines{"a", "b"}));
  EXPECT_EQ(Columns("Validate → Install"), 18u);
}

TEST(TextLayoutTest, CutsALineToTheWidthWithAnEllipsis) {
  EXPECT_EQ(CutToWidth("Config path:  /etc/a.yaml", 30, true), "Config path:  /etc/a.yaml");
  EXPECT_EQ(CutToWidth("abcdefghij", 6, true), "abcde…");
  EXPECT_EQ(CutToWidth("abcdefghij", 6, false), "abc...");
  EXPECT_EQ(CutToWidth("a — b — c", 4, true), "a —…");  // by columns, not bytes
  EXPECT_EQ(CutToWidth("abcdef", 1, true), "a");
}

TEST(TextLayoutTest, AsciiForTerminalsWithoutUtf8) {
  EXPECT_EQ(ForTerminal("Yes — proceed", true), "Yes — proceed");
  EXPECT_EQ(ForTerminal("Yes — proceed", false), "Yes - proceed");
  EXPECT_EQ(ForTerminal("Validate → Install", false), "Validate -> Install");
  EXPECT_EQ(ForTerminal("caf\xc3\xa9 \xff", false), "caf? ?");
}

}  // namespace
}  // namespace ombrix::bootstrap::tui
