#include "tools/ombrix-cmd/terminal_text.h"

#include <gtest/gtest.h>

#include "common/gotext.h"

namespace ombrix::cmd {
namespace {

TEST(EscapeForTerminalTest, ShowsControlsAsCatVDoes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text\tand tabs\nlines\n", "plain text\tand tabs\nlines\n"},
      {"\x1b[2J\x1b[H", "^[[2J^[[H"},  // clear the screen, cursor home
      {"ok\rforged line", "ok^Mforged line"},
      {"\x1b]0;title\x07", "^[]0;title^G"},
      {std::string("nul\0end", 7), "nul^@end"},
      {"del\x7f", "del^?"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 kept
      {"\xc2\x9b" "31m", "M-BM-^[31m"},  // U+009B, the C1 CSI
      {"\x9b" "31m", "M-^[31m"},         // a lone CSI byte
      {"bad \xff\xfe", "bad M-^?M-~"},
      {"cut \xe2\x82", "cut M-bM-^B"},   // a truncated sequence
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForTerminal(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace ombrix::cmd
