#include "tools/ombrix-cmd/terminal_text.h"

#include "common/utf8.h"

namespace ombrix::cmd {
namespace {

// One byte as cat -v shows it.
void AppendVisible(std::string& out, unsigned char b) {
  if (b >= 128) {
    out += "M-";
    b -= 128;
  }
  if (b < 32) {
    out += '^';
    out += static_cast<char>(b + 64);
  } else if (b == 127) {
    out += "^?";
  } else {
    out += static_cast<char>(b);
  }
}

}  // namespace

std::string EscapeForTerminal(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size();) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b == '\t' || b == '\n' || (b >= 32 && b < 127)) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 128) {
      const utf8::Decoded d = utf8::DecodeRune(data.substr(i));
      // U+0080 to U+009F are the C1 controls; U+FFFD of width 1 is a bad byte.
      if (d.width > 1 && d.rune > 0x9F) {
        out.append(data.substr(i, d.width));
        i += d.width;
        continue;
      }
      const size_t width = d.width > 1 ? d.width : 1;
      for (size_t k = 0; k < width; ++k) AppendVisible(out, static_cast<unsigned char>(data[i + k]));
      i += width;
      continue;
    }
    AppendVisible(out, b);
    ++i;
  }
  return out;
}

}  // namespace ombrix::cmd
