// Feeds arbitrary bytes to the bootstrap state decoder. A decoded state must
// encode, and its encoding must decode and encode to the same bytes again:
// what a run reads back from its own file is what it wrote.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bootstrap/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = ombrix::bootstrap::UnmarshalState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  auto text = ombrix::bootstrap::MarshalState(*state);
  if (!text) return 0;  // a time outside the years RFC 3339 can write
  auto again = ombrix::bootstrap::UnmarshalState(*text);
  if (!again) std::abort();
  auto text_again = ombrix::bootstrap::MarshalState(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
