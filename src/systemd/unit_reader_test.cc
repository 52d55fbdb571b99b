#include "systemd/unit_reader_test.h"

#include <cstdint>

namespace ombrix::systemd::testing {
namespace {

constexpr std::string_view kSpace = " \t\n\r";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && kSpace.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kSpace.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

void AppendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads n digits of base at s[i...]; false when they are not there.
bool Digits(std::string_view s, size_t i, size_t n, int base, uint32_t& value) {
  if (i + n > s.size()) return false;
  value = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return false;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  return true;
}

// The escape at s[i] (just after the backslash): appends its character and
// returns the length read, or 0 for an escape the table does not have.
size_t Escape(std::string_view s, size_t i, std::string& out) {
  if (i >= s.size()) return 0;
  const char c = s[i];
  const std::string_view simple = "abfnrtv\\\"'s";
  const std::string_view meaning = "\a\b\f\n\r\t\v\\\"' ";
  if (const size_t k = simple.find(c); k != std::string_view::npos) {
    out.push_back(meaning[k]);
    return 1;
  }
  uint32_t v = 0;
  if (c == 'x' && Digits(s, i + 1, 2, 16, v)) {
    out.push_back(static_cast<char>(v));
    return 3;
  }
  if (c == 'u' && Digits(s, i + 1, 4, 16, v)) {
    AppendUTF8(out, v);
    return 5;
  }
  if (c == 'U' && Digits(s, i + 1, 8, 16, v)) {
    AppendUTF8(out, v);
    return 9;
  }
  if (Digits(s, i, 3, 8, v)) {
    out.push_back(static_cast<char>(v));
    return 3;
  }
  return 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Settings(std::string_view unit) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string logical;
  while (!unit.empty()) {
    const size_t nl = unit.find('\n');
    std::string_view line = unit.substr(0, nl);
    unit = nl == std::string_view::npos ? std::string_view() : unit.substr(nl + 1);
    if (logical.empty()) {
      const std::string_view t = Trim(line);
      if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
    }
    if (!line.empty() && line.back() == '\\') {
      logical.append(line.substr(0, line.size() - 1)).push_back(' ');
      continue;
    }
    logical.append(line);
    const size_t eq = logical.find('=');
    if (eq != std::string::npos) {
      out.emplace_back(std::string(Trim(std::string_view(logical).substr(0, eq))),
                       std::string(Trim(std::string_view(logical).substr(eq + 1))));
    }
    logical.clear();
  }
  return out;
}

std::optional<std::string> Specifiers(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> Words(std::string_view value) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    while (i < value.size() && kSpace.find(value[i]) != std::string_view::npos) ++i;
    if (i == value.size()) return words;
    std::string word;
    char quote = 0;
    if (value[i] == '"' || value[i] == '\'') quote = value[i++];
    for (;;) {
      if (i == value.size()) {
        if (quote != 0) return std::nullopt;  // unbalanced
        break;
      }
      const char c = value[i];
      if (quote != 0 && c == quote) {
        ++i;
        if (i < value.size() && kSpace.find(value[i]) == std::string_view::npos) return std::nullopt;
        break;
      }
      if (quote == 0 && kSpace.find(c) != std::string_view::npos) break;
      if (quote == 0 && (c == '"' || c == '\'')) return std::nullopt;  // a quote inside a word
      if (c == '\\') {
        const size_t n = Escape(value, i + 1, word);
        if (n == 0) return std::nullopt;
        i += 1 + n;
        continue;
      }
      word.push_back(c);
      ++i;
    }
    words.push_back(std::move(word));
  }
}

std::optional<std::vector<std::string>> ExecStartWords(std::string_view value) {
  auto expanded = Specifiers(value);
  if (!expanded) return std::nullopt;
  auto words = Words(*expanded);
  if (!words || words->empty()) return std::nullopt;
  for (size_t w = 1; w < words->size(); ++w) {
    std::string arg;
    const std::string& in = (*words)[w];
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '$') {
        arg.push_back(in[i]);
      } else if (i + 1 < in.size() && in[i + 1] == '$') {
        arg.push_back('$');
        ++i;
      } else {
        return std::nullopt;
      }
    }
    (*words)[w] = std::move(arg);
  }
  return words;
}

}  // namespace ombrix::systemd::testing
