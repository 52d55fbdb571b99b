#include "bootstrap/tui/text_layout.h"

#include "common/utf8.h"

namespace ombrix::bootstrap::tui {

namespace {

// The byte length of the longest prefix of s that fits in width columns.
size_t prefixFitting(std::string_view s, size_t width) {
  size_t bytes = 0;
  for (size_t cols = 0; bytes < s.size() && cols < width; ++cols) {
    bytes += std::max<size_t>(1, utf8::DecodeRune(s.substr(bytes)).width);
  }
  return bytes;
}

void wrapLine(std::string_view line, size_t width, std::vector<std::string>& out) {
  if (Columns(line) <= width) {  // a line that fits keeps its spacing
    out.emplace_back(line);
    return;
  }
  std::string current;
  size_t current_cols = 0;
  while (!line.empty()) {
    const size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word.empty()) continue;  // runs of spaces collapse
    size_t cols = Columns(word);
    if (current_cols > 0 && current_cols + 1 + cols <= width) {
      current += ' ';
      current += word;
      current_cols += 1 + cols;
      continue;
    }
    if (current_cols > 0) out.push_back(std::move(current));
    current.clear();
    current_cols = 0;
    while (cols > width) {
      const size_t cut = prefixFitting(word, width);
      out.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
      cols = Columns(word);
    }
    current = std::string(word);
    current_cols = cols;
  }
  out.push_back(std::move(current));
}

}  // namespace

size_t Columns(std::string_view text) {
  size_t cols = 0;
  while (!text.empty()) {
    text.remove_prefix(std::max<size_t>(1, utf8::DecodeRune(text).width));
    ++cols;
  }
  return cols;
}

std::vector<std::string> WrapText(std::string_view text, size_t width) {
  if (width == 0) width = 1;
  std::vector<std::string> out;
  for (;;) {
    const size_t nl = text.find('\n');
    wrapLine(text.substr(0, nl), width, out);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string CutToWidth(std::string_view text, size_t width, bool utf8) {
  if (Columns(text) <= width) return std::string(text);
  const std::string_view ellipsis = utf8 ? "\xe2\x80\xa6" : "...";
  const size_t marker = utf8 ? 1 : 3;
  if (width <= marker) return std::string(text.substr(0, prefixFitting(text, width)));
  return std::string(text.substr(0, prefixFitting(text, width - marker))) + std::string(ellipsis);
}

std::string ForTerminal(std::string_view text, bool utf8) {
  if (utf8) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = utf8::DecodeRune(text);
    const size_t width = std::max<size_t>(1, d.width);
    text.remove_prefix(width);
    if (width == 1 && d.rune < 0x80) {
      out.push_back(static_cast<char>(d.rune));
      continue;
    }
    switch (d.rune) {
      case U'—': case U'–': out += '-'; break;
      case U'→': out += "->"; break;
      case U'←': out += "<-"; break;
      case U'↑': out += '^'; break;
      case U'↓': out += 'v'; break;
      default: out += '?';
    }
  }
  return out;
}

}  // namespace ombrix::bootstrap::tui
