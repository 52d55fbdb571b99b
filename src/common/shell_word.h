// Text a POSIX shell reads back as one word: what a printed command line
// holds in place of an operator's value, so that it can be pasted as it is.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

// s as it is when every byte is one no shell treats specially (letters,
// digits and ._:@+=/,-); otherwise s in single quotes, each quote inside
// written '\''. The empty word is ''.
std::string ShellWord(std::string_view s);

}  // namespace ombrix
