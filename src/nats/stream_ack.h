// A stream's answer to a publish: the body JetStream sends to the publish's
// reply subject, {"stream":"S","seq":7} or {"stream":"S","seq":7,"duplicate":true}
// once stored, {"error":{"code":503,"err_code":10008,"description":"..."}}
// when not. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix::nats {

struct StreamAck {
  enum class Kind {
    kStored,   // the stream holds the record (now, or from an earlier copy)
    kRetry,    // not stored for now (code 503: no leader, system busy)
    kRefused,  // not stored, and sending it again would not change that
  };
  Kind kind = Kind::kRetry;
  std::string stream;
  uint64_t seq = 0;        // the stream's sequence number once stored
  bool duplicate = false;  // stored earlier under the same message id
  std::string error;       // "<code> <description>" when not stored
};

// Decodes an acknowledgement body (bounded JSON, at most 64 KiB). Errors:
// "stream ack: ..." for a body that is no JSON object or names no stream
// and no error.
Result<StreamAck> ParseStreamAck(std::string_view body);

}  // namespace ombrix::nats
