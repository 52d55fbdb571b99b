// Scalars for YAML we write: plain when the reader (yaml_reader.h) would
// read the text back unchanged as text, else double-quoted with escapes.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::config {

// Whether s must be quoted to be read back as the same text: empty text,
// what would read as null, a boolean or a number, a leading indicator
// character, leading or trailing space, ": " or " #" inside, a trailing ":",
// and any character that is not printable (or not valid UTF-8).
bool YAMLNeedsQuoting(std::string_view s);

// s as a YAML scalar: plain, or double-quoted with backslash escapes (the
// escapes of Quote in common/gotext.h are all valid in YAML). Invalid UTF-8
// cannot be carried by YAML: such bytes read back as U+0080..U+00FF.
std::string YAMLText(std::string_view s);

}  // namespace ombrix::config
