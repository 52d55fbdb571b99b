// An agent's text escaped for the operator's terminal, on arbitrary bytes.
// Besides not crashing, the escaped text must hold nothing a terminal acts
// on: no control character but tab and line feed, no DEL, no C1 control, and
// only valid UTF-8 beyond ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "tools/ombrix-cmd/terminal_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string out = ombrix::cmd::EscapeForTerminal(std::string_view(reinterpret_cast<const char*>(data), size));
  for (size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) std::abort();
      ++i;
      continue;
    }
    const ombrix::utf8::Decoded d = ombrix::utf8::DecodeRune(std::string_view(out).substr(i));
    if (d.width < 2 || d.rune <= 0x9f) std::abort();
    i += d.width;
  }
  return 0;
}
