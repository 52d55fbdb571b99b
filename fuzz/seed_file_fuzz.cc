// The NKey seed file's decoder and the public key decoder on arbitrary
// bytes (the seed file lives on disk; a public key comes from the command
// line). Besides not crashing, whatever decodes must encode back to the
// text it came from: every key has one text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/nkey.h"
#include "identity/seed_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto seed = ombrix::identity::ParseSeedFile(text)) {
    const std::string again = ombrix::identity::EncodeUserSeed(*seed);
    if (text.find(again) == std::string_view::npos) std::abort();
    if (!ombrix::identity::UserPublicKey(*seed)) std::abort();
  }
  if (auto raw = ombrix::identity::DecodeUserPublicKey(text)) {
    if (ombrix::identity::EncodeUserPublicKey(*raw) != text) std::abort();
  }
  return 0;
}
