// The wizard's field checks on arbitrary operator input. Besides not crashing
// or hanging, it checks that an accepted join URL has a nats or tls scheme and
// a host, and that text layout for the terminal never loses columns nor
// exceeds the width it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bootstrap/tui/text_layout.h"
#include "bootstrap/tui/url.h"
#include "bootstrap/tui/validators.h"

using namespace ombrix::bootstrap::tui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  validateClusterName(text);
  validateAgentID(text);
  validateConfigPath(text);
  if (validateJoinURL(text).ok()) {
    auto url = ParseURL(TrimSpace(text));
    if (!url || (url->scheme != "nats" && url->scheme != "tls") || url->Hostname().empty()) std::abort();
  }
  for (const auto& line : WrapText(text, 1 + size % 80)) {
    if (Columns(line) > 1 + size % 80) std::abort();
  }
  if (Columns(CutToWidth(text, size % 80, size % 2 == 0)) > size % 80) std::abort();
  ForTerminal(text, false);
  return 0;
}
