// Text fitted to a terminal: wrapped to a width in columns, and reduced to
// ASCII for terminals whose locale is not UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::bootstrap::tui {

// Columns the text takes: one per character (the wizard's texts hold no wide
// or combining characters).
size_t Columns(std::string_view text);

// The lines of text wrapped at spaces to at most width columns; line feeds
// start new lines. A line that fits is kept as it is; in a wrapped one, runs
// of spaces become one and a word longer than width is cut. Width 0 counts as 1.
std::vector<std::string> WrapText(std::string_view text, size_t width);

// text cut to at most width columns, its end marked with an ellipsis ("..."
// unless utf8) when it had to be cut.
std::string CutToWidth(std::string_view text, size_t width, bool utf8);

// text as a terminal can draw it: unchanged when utf8, else with dashes and
// arrows spelled in ASCII and any other non-ASCII character as '?'.
std::string ForTerminal(std::string_view text, bool utf8);

}  // namespace ombrix::bootstrap::tui
