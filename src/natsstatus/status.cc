#include "natsstatus/status.h"

namespace ombrix::natsstatus {
namespace {

void WriteOptionalTime(json::Writer& w, std::string_view key, const std::optional<Time>& t) {
  if (!t) return;
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  const std::string text = FormatRFC3339NanoLocal(*t);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

void WriteJSON(json::Writer& w, const EndpointSnapshot& s) {
  w.StartObject();
  w.Key("url");
  json::WriteString(w, s.URL);
  w.Key("status");
  json::WriteString(w, s.Status);
  w.Key("circuit");
  json::WriteString(w, s.Circuit);
  WriteOptionalTime(w, "last_connected", s.LastConnected);
  WriteOptionalTime(w, "last_disconnect", s.LastDisconnect);
  if (!s.LastError.empty()) {
    w.Key("last_error");
    json::WriteString(w, s.LastError);
  }
  w.Key("failure_count");
  w.Int64(s.FailureCount);
  w.Key("success_count");
  w.Int64(s.SuccessCount);
  w.Key("latency_p50_ms");
  w.Int64(s.LatencyP50Ms);
  w.Key("latency_p99_ms");
  w.Int64(s.LatencyP99Ms);
  w.EndObject();
}

std::string MarshalJSON(const EndpointSnapshot& s) {
  rapidjson::StringBuffer buf;
  json::Writer w(buf);
  WriteJSON(w, s);
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace ombrix::natsstatus
