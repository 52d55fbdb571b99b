// A reader of unit files by the rules of systemd.syntax(7), systemd.unit(5)
// and systemd.service(5), written from those pages rather than from the
// renderer, so a test can ask what systemd makes of a written line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::systemd::testing {

// The settings of a unit file in order, as "Key" and the raw value: lines
// ending in a backslash are joined to the next (the backslash read as a
// space), comments and section headers skipped, white space around the key
// and the value stripped.
std::vector<std::pair<std::string, std::string>> Settings(std::string_view unit);

// The value with its specifiers expanded: "%%" is "%"; any other specifier
// gives nullopt (the renderer must never leave one).
std::optional<std::string> Specifiers(std::string_view value);

// The words of a setting that allows quoting: split at white space outside
// quotes, a quote opening only at the start of a word and closing only
// before white space or the end, quotes removed, the escapes of the table in
// systemd.syntax(7) read. nullopt for what systemd warns about or refuses
// (an unbalanced quote, an unknown escape).
std::optional<std::vector<std::string>> Words(std::string_view value);

// An ExecStart= value: specifiers expanded, then the words; in the
// arguments "$$" is one "$", and any other "$" (a variable) gives nullopt.
std::optional<std::vector<std::string>> ExecStartWords(std::string_view value);

}  // namespace ombrix::systemd::testing
