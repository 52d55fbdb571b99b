// Agents' text as an operator's terminal may show it. What an agent sends
// (a command's output, a reject reason) is not trusted: written raw, escape
// sequences in it could move the cursor, rewrite earlier lines or retitle
// the window.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::cmd {

// data with every control character but tab and line feed shown as cat -v
// shows it: "^[" for ESC, "^M" for a carriage return, "^?" for DEL, and
// "M-" before a byte of 128 or more that is not part of printable UTF-8 (a
// C1 control such as U+009B, a byte of no valid sequence). Printable UTF-8
// text passes unchanged.
std::string EscapeForTerminal(std::string_view data);

}  // namespace ombrix::cmd
