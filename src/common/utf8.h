// Minimal UTF-8 helpers for quoting and for making OS strings valid text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of s. An invalid or truncated sequence gives
// {kRuneError, 1}; an empty input gives {kRuneError, 0}.
struct Decoded {
  char32_t rune;
  size_t width;
};
Decoded DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

bool Valid(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValid(std::string_view s);

// An approximation of "printable": letters, marks, numbers, punctuation,
// symbols and the ASCII space; controls, format characters, separators other
// than the ASCII space, private use and non-characters are not.
bool IsPrint(char32_t r);

}  // namespace ombrix::utf8
