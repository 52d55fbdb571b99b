// Shell-style patterns for slash-separated names, as the command rules use
// them on program names.
//
// The whole name must match. "*" matches any run of characters other than
// "/", "?" one character other than "/", and a bracket class one character
// from a set of single characters and ranges ("[a-z0-9_]", negated by a
// leading "^"); a class may match "/". A backslash makes the next character
// literal, also inside a class. Characters are UTF-8 runes for "?" and
// classes. An empty or unterminated class, a bare "-" or "]" where a class
// expects a character, and a trailing backslash are syntax errors: Match
// reports them (ErrBadPattern) for the whole pattern, even where the name
// already failed to match before the bad part.
#pragma once

#include <string_view>

#include "common/error.h"

namespace ombrix::security {

// "syntax error in pattern".
const Error& ErrBadPattern();

// Whether name matches pattern; ErrBadPattern for a malformed pattern.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

// Success for a well-formed pattern, else ErrBadPattern.
Error CheckGlob(std::string_view pattern);

}  // namespace ombrix::security
