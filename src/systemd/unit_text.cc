#include "systemd/unit_text.h"

namespace ombrix::systemd {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r";

bool NeedsQuotes(std::string_view word) {
  return word.empty() || word.find_first_of(" \t\n\r\"'\\") != std::string_view::npos;
}

// word in double quotes, with the two characters that are special there
// escaped.
std::string Quoted(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string Doubled(std::string_view value, char c) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    out.push_back(ch);
    if (ch == c) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string EscapeSpecifiers(std::string_view value) { return Doubled(value, '%'); }

bool ProgramIsExpressible(std::string_view path) { return path.find_first_of("\\\"'") == std::string_view::npos; }

std::string ExecProgram(std::string_view path) {
  const std::string escaped = EscapeSpecifiers(path);
  return NeedsQuotes(path) ? Quoted(escaped) : escaped;
}

std::string ExecArgument(std::string_view arg) {
  const std::string escaped = Doubled(EscapeSpecifiers(arg), '$');
  return NeedsQuotes(arg) ? Quoted(escaped) : escaped;
}

std::string EnvironmentAssignment(std::string_view assignment) {
  const std::string escaped = EscapeSpecifiers(assignment);
  return NeedsQuotes(assignment) ? Quoted(escaped) : escaped;
}

bool LineValueIsExpressible(std::string_view value) {
  if (value.empty()) return true;
  if (kWhiteSpace.find(value.front()) != std::string_view::npos) return false;
  if (kWhiteSpace.find(value.back()) != std::string_view::npos) return false;
  return value.back() != '\\';
}

}  // namespace ombrix::systemd
