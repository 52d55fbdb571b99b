#include "nats/stream_ack.h"

#include "common/json.h"

namespace ombrix::nats {
namespace {

// A real acknowledgement is well under 1 KiB.
constexpr size_t kMaxAckBytes = 64 * 1024;
// JetStream's "try again" code: no stream leader yet, the system busy.
constexpr int64_t kUnavailable = 503;

}  // namespace

Result<StreamAck> ParseStreamAck(std::string_view body) {
  if (body.size() > kMaxAckBytes) return Fail("stream ack: body of " + std::to_string(body.size()) + " bytes");
  Result<rapidjson::Document> doc = json::Parse(body);
  if (!doc) return Fail(Wrap("stream ack", doc.error()));
  if (!doc->IsObject()) return Fail("stream ack: not a JSON object");
  StreamAck ack;
  bool has_error = false;
  int64_t code = 0;
  std::string description;
  json::ObjectDecoder d("stream ack");
  d.String("stream", &ack.stream);
  d.Uint64("seq", &ack.seq);
  d.Bool("duplicate", &ack.duplicate);
  d.Custom("error", [&](const rapidjson::Value& v) -> Error {
    if (!v.IsObject()) return Error::New("stream ack: error is not an object");
    has_error = true;
    json::ObjectDecoder e("stream ack error");
    e.Int64("code", &code);
    e.String("description", &description);
    return e.Decode(v);
  });
  if (Error err = d.Decode(*doc)) return Fail(err);
  if (has_error) {
    ack.kind = code == kUnavailable ? StreamAck::Kind::kRetry : StreamAck::Kind::kRefused;
    ack.error = std::to_string(code) + " " + description;
    return ack;
  }
  if (ack.stream.empty()) return Fail("stream ack: neither a stream nor an error");
  ack.kind = StreamAck::Kind::kStored;
  return ack;
}

}  // namespace ombrix::nats
