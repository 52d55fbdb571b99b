// The reader of a stream's publish acknowledgements on arbitrary bytes (the
// body comes from the broker). Besides not crashing, an answer it accepts
// is either stored (naming its stream, no error) or not stored (with an
// error text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nats/stream_ack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto ack = ombrix::nats::ParseStreamAck(body);
  if (!ack) return 0;
  const bool stored = ack->kind == ombrix::nats::StreamAck::Kind::kStored;
  if (stored ? (ack->stream.empty() || !ack->error.empty()) : ack->error.empty()) std::abort();
  return 0;
}
