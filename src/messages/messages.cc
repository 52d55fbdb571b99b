#include "messages/messages.h"

#include <cmath>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/gotext.h"
#include "common/json.h"

namespace ombrix::messages {
namespace {

using json::Writer;

// Collects the first non-finite float, which JSON cannot represent.
struct Encoder {
  rapidjson::StringBuffer buf;
  Writer w{buf};
  Error err;

  void Key(const char* k) { w.Key(k); }
  void Str(const char* k, std::string_view v) {
    w.Key(k);
    json::WriteString(w, v);
  }
  void StrOmit(const char* k, std::string_view v) {
    if (!v.empty()) Str(k, v);
  }
  void Int(const char* k, int64_t v) {
    w.Key(k);
    w.Int64(v);
  }
  void Uint(const char* k, uint64_t v) {
    w.Key(k);
    w.Uint64(v);
  }
  void Bool(const char* k, bool v) {
    w.Key(k);
    w.Bool(v);
  }
  void BoolOmit(const char* k, bool v) {
    if (v) Bool(k, v);
  }
  void Float(const char* k, double v) {
    w.Key(k);
    if (!std::isfinite(v) && err.ok()) {
      err = Error::New("json: unsupported value: " + FormatFloat(v));
    }
    json::WriteFloat(w, v);
  }
  void Time(const char* k, ombrix::Time t) {
    w.Key(k);
    json::WriteTime(w, t);
  }
  void Bytes(const char* k, std::string_view raw) {
    if (raw.empty()) return;
    w.Key(k);
    // Base64 needs no escaping: write the opening quote through the writer
    // (which places the separator) and encode straight into its buffer.
    w.RawValue("\"", 1, rapidjson::kStringType);
    const size_t n = Base64EncodedSize(raw.size());
    char* dst = buf.Push(n + 1);
    EncodeBase64(dst, raw);
    dst[n] = '"';
  }
  void ListOmit(const char* k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    w.Key(k);
    json::WriteStringList(w, v);
  }
  void MapOmit(const char* k, const std::map<std::string, std::string>& v) {
    if (v.empty()) return;
    w.Key(k);
    json::WriteStringMap(w, v);
  }
  Result<std::string> Done() {
    if (err) return Fail(err);
    return std::string(buf.GetString(), buf.GetSize());
  }
};

template <typename T>
Result<T> Decode(std::string_view data, std::string_view what, void (*fields)(json::ObjectDecoder&, T&)) {
  auto doc = json::Parse(data);
  if (!doc) return Fail(doc.error());
  T out{};
  if (doc->IsNull()) return out;
  json::ObjectDecoder dec(what);
  fields(dec, out);
  if (Error err = dec.Decode(*doc)) return Fail(err);
  return out;
}

// Decodes an array of objects, each with its own field set.
template <typename T>
std::function<Error(const rapidjson::Value&)> ListOf(std::string_view what, std::vector<T>* out,
                                                     void (*fields)(json::ObjectDecoder&, T&)) {
  return [what, out, fields](const rapidjson::Value& v) -> Error {
    if (!v.IsArray()) return Error::New(fmt::format("json: cannot unmarshal {} into []{}", json::TypeName(v), what));
    std::vector<T> items;
    for (const auto& item : v.GetArray()) {
      T t{};
      if (!item.IsNull()) {
        json::ObjectDecoder dec(what);
        fields(dec, t);
        if (Error err = dec.Decode(item)) return err;
      }
      items.push_back(std::move(t));
    }
    *out = std::move(items);
    return Error();
  };
}

void RequestFields(json::ObjectDecoder& d, CommandRequest& r) {
  d.String("message_id", &r.MessageID);
  d.String("principal", &r.Principal);
  d.String("command", &r.Command);
  d.StringList("args", &r.Args);
  d.StringMap("env", &r.Env);
  d.String("working_dir", &r.WorkingDir);
  d.String("user", &r.User);
  d.Int64("timeout_seconds", &r.TimeoutSeconds);
  d.String("signature", &r.Signature);
  d.String("target_cluster", &r.TargetCluster);
  d.String("target_agent_id", &r.TargetAgentID);
  d.String("issued_at", &r.IssuedAt);
  d.String("expires_at", &r.ExpiresAt);
  d.String("key_id", &r.KeyID);
  d.String("algorithm", &r.Algorithm);
  d.Bool("stream_output", &r.StreamOutput);
}

void ResponseFields(json::ObjectDecoder& d, CommandResponse& r) {
  d.String("message_id", &r.MessageID);
  d.String("agent_id", &r.AgentID);
  d.Int64("exit_code", &r.ExitCode);
  d.Base64("stdout", &r.Stdout);
  d.Base64("stderr", &r.Stderr);
  d.Int64("duration_ms", &r.DurationMs);
  d.Bool("timed_out", &r.TimedOut);
  d.Bool("stdout_truncated", &r.StdoutTruncated);
  d.Bool("stderr_truncated", &r.StderrTruncated);
  d.String("error", &r.Error);
  d.Bool("rejected", &r.Rejected);
  d.String("reject_reason", &r.RejectReason);
  d.Int64("signal", &r.Signal);
  d.Bool("duplicate", &r.Duplicate);
  d.Bool("expired", &r.Expired);
  d.String("status", &r.Status);
  d.String("cancelled_by", &r.CancelledBy);
  d.Int64("processes_left", &r.ProcessesLeft);
}

void OutputFields(json::ObjectDecoder& d, CommandOutput& o) {
  d.String("message_id", &o.MessageID);
  d.String("agent_id", &o.AgentID);
  d.Int64("seq", &o.Seq);
  d.String("stream", &o.Stream);
  d.Base64("data", &o.Data);
  d.Bool("last", &o.Last);
  d.Int64("dropped_chunks", &o.DroppedChunks);
  d.Int64("dropped_bytes", &o.DroppedBytes);
}

void CancelFields(json::ObjectDecoder& d, CancelRequest& c) {
  d.String("message_id", &c.MessageID);
  d.String("principal", &c.Principal);
  d.String("command_id", &c.CommandID);
  d.String("signature", &c.Signature);
  d.String("target_cluster", &c.TargetCluster);
  d.String("target_agent_id", &c.TargetAgentID);
  d.String("issued_at", &c.IssuedAt);
  d.String("expires_at", &c.ExpiresAt);
  d.String("key_id", &c.KeyID);
  d.String("algorithm", &c.Algorithm);
}

void DiskUsageFields(json::ObjectDecoder& d, DiskUsage& u) {
  d.String("mountpoint", &u.Mountpoint);
  d.Float("used_percent", &u.UsedPercent);
}

void HeartbeatFields(json::ObjectDecoder& d, HeartbeatMetrics& h) {
  d.String("agent_id", &h.AgentID);
  d.Time("ts", &h.TS);
  d.Float("cpu_percent", &h.CPUPercent);
  d.Float("mem_percent", &h.MemPercent);
  d.Custom("disks", ListOf<DiskUsage>("DiskUsage", &h.Disks, DiskUsageFields));
  d.String("boot_id", &h.BootID);
}

void DiskInfoFields(json::ObjectDecoder& d, DiskInfo& i) {
  d.String("mountpoint", &i.Mountpoint);
  d.String("filesystem", &i.Filesystem);
  d.Uint64("total_bytes", &i.TotalBytes);
  d.Uint64("used_bytes", &i.UsedBytes);
  d.Float("used_percent", &i.UsedPercent);
}

void NICFields(json::ObjectDecoder& d, NIC& n) {
  d.String("name", &n.Name);
  d.String("mac_addr", &n.MACAddr);
  d.StringList("ipv4", &n.IPv4);
  d.StringList("ipv6", &n.IPv6);
  d.Bool("dual_stack", &n.DualStack);
  d.Int64("mtu", &n.MTU);
  d.Bool("up", &n.Up);
}

void MetadataFields(json::ObjectDecoder& d, AgentMetadata& m) {
  d.String("agent_id", &m.AgentID);
  d.Time("ts", &m.TS);
  d.String("hostname", &m.Hostname);
  d.String("os", &m.OS);
  d.String("platform", &m.Platform);
  d.String("platform_version", &m.PlatformVersion);
  d.String("kernel_version", &m.KernelVersion);
  d.String("architecture", &m.Architecture);
  d.String("virt_system", &m.VirtSystem);
  d.String("virt_role", &m.VirtRole);
  d.Int64("cpu_count", &m.CPUCount);
  d.Uint64("mem_total_bytes", &m.MemTotalBytes);
  d.Custom("disks", ListOf<DiskInfo>("DiskInfo", &m.Disks, DiskInfoFields));
  d.Custom("nics", ListOf<NIC>("NIC", &m.NICs, NICFields));
  d.StringMap("labels", &m.Labels);
}

void RegisterFields(json::ObjectDecoder& d, BootstrapRegisterPayload& p) {
  d.String("agent_id", &p.AgentID);
  d.String("proof", &p.Proof);
  d.Custom("agent", [&p](const rapidjson::Value& v) {
    json::ObjectDecoder agent("agent");
    agent.StringMap("labels", &p.Labels);
    return agent.Decode(v);
  });
}

}  // namespace

Result<std::string> Marshal(const CommandRequest& r) {
  Encoder e;
  e.w.StartObject();
  e.Str("message_id", r.MessageID);
  e.Str("principal", r.Principal);
  e.Str("command", r.Command);
  e.ListOmit("args", r.Args);
  e.MapOmit("env", r.Env);
  e.StrOmit("working_dir", r.WorkingDir);
  e.StrOmit("user", r.User);
  e.Int("timeout_seconds", r.TimeoutSeconds);
  e.Str("signature", r.Signature);
  e.StrOmit("target_cluster", r.TargetCluster);
  e.StrOmit("target_agent_id", r.TargetAgentID);
  e.StrOmit("issued_at", r.IssuedAt);
  e.StrOmit("expires_at", r.ExpiresAt);
  e.StrOmit("key_id", r.KeyID);
  e.StrOmit("algorithm", r.Algorithm);
  if (r.StreamOutput) e.Bool("stream_output", true);
  e.w.EndObject();
  return e.Done();
}

Result<std::string> Marshal(const CommandResponse& r) {
  Encoder e;
  e.buf.Reserve(Base64EncodedSize(r.Stdout.size()) + Base64EncodedSize(r.Stderr.size()) + r.Error.size() +
                r.RejectReason.size() + 256);
  e.w.StartObject();
  e.Str("message_id", r.MessageID);
  e.Str("agent_id", r.AgentID);
  e.Int("exit_code", r.ExitCode);
  e.Bytes("stdout", r.Stdout);
  e.Bytes("stderr", r.Stderr);
  e.Int("duration_ms", r.DurationMs);
  e.Bool("timed_out", r.TimedOut);
  e.Bool("stdout_truncated", r.StdoutTruncated);
  e.Bool("stderr_truncated", r.StderrTruncated);
  e.StrOmit("error", r.Error);
  e.Bool("rejected", r.Rejected);
  e.StrOmit("reject_reason", r.RejectReason);
  if (r.Signal != 0) e.Int("signal", r.Signal);
  e.BoolOmit("duplicate", r.Duplicate);
  e.BoolOmit("expired", r.Expired);
  e.StrOmit("status", r.Status);
  e.StrOmit("cancelled_by", r.CancelledBy);
  if (r.ProcessesLeft != 0) e.Int("processes_left", r.ProcessesLeft);
  e.w.EndObject();
  return e.Done();
}

Result<std::string> Marshal(const HeartbeatMetrics& h) {
  Encoder e;
  e.w.StartObject();
  e.Str("agent_id", h.AgentID);
  e.Time("ts", h.TS);
  e.Float("cpu_percent", h.CPUPercent);
  e.Float("mem_percent", h.MemPercent);
  if (!h.Disks.empty()) {
    e.Key("disks");
    e.w.StartArray();
    for (const DiskUsage& d : h.Disks) {
      e.w.StartObject();
      e.Str("mountpoint", d.Mountpoint);
      e.Float("used_percent", d.UsedPercent);
      e.w.EndObject();
    }
    e.w.EndArray();
  }
  e.StrOmit("boot_id", h.BootID);
  e.w.EndObject();
  return e.Done();
}

Result<std::string> Marshal(const AgentMetadata& m) {
  Encoder e;
  e.w.StartObject();
  e.Str("agent_id", m.AgentID);
  e.Time("ts", m.TS);
  e.Str("hostname", m.Hostname);
  e.Str("os", m.OS);
  e.Str("platform", m.Platform);
  e.Str("platform_version", m.PlatformVersion);
  e.Str("kernel_version", m.KernelVersion);
  e.Str("architecture", m.Architecture);
  e.StrOmit("virt_system", m.VirtSystem);
  e.StrOmit("virt_role", m.VirtRole);
  e.Int("cpu_count", m.CPUCount);
  e.Uint("mem_total_bytes", m.MemTotalBytes);
  if (!m.Disks.empty()) {
    e.Key("disks");
    e.w.StartArray();
    for (const DiskInfo& d : m.Disks) {
      e.w.StartObject();
      e.Str("mountpoint", d.Mountpoint);
      e.Str("filesystem", d.Filesystem);
      e.Uint("total_bytes", d.TotalBytes);
      e.Uint("used_bytes", d.UsedBytes);
      e.Float("used_percent", d.UsedPercent);
      e.w.EndObject();
    }
    e.w.EndArray();
  }
  if (!m.NICs.empty()) {
    e.Key("nics");
    e.w.StartArray();
    for (const NIC& n : m.NICs) {
      e.w.StartObject();
      e.Str("name", n.Name);
      e.StrOmit("mac_addr", n.MACAddr);
      e.ListOmit("ipv4", n.IPv4);
      e.ListOmit("ipv6", n.IPv6);
      e.Bool("dual_stack", n.DualStack);
      e.Int("mtu", n.MTU);
      e.Bool("up", n.Up);
      e.w.EndObject();
    }
    e.w.EndArray();
  }
  e.MapOmit("labels", m.Labels);
  e.w.EndObject();
  return e.Done();
}

Result<std::string> Marshal(const BootstrapRegisterPayload& p) {
  Encoder e;
  e.w.StartObject();
  e.Str("agent_id", p.AgentID);
  e.Str("proof", p.Proof);
  e.Key("agent");
  e.w.StartObject();
  e.MapOmit("labels", p.Labels);
  e.w.EndObject();
  e.w.EndObject();
  return e.Done();
}

Result<std::string> Marshal(const CommandOutput& o) {
  Encoder e;
  e.buf.Reserve(Base64EncodedSize(o.Data.size()) + o.MessageID.size() + o.AgentID.size() + 128);
  e.w.StartObject();
  e.Str("message_id", o.MessageID);
  e.Str("agent_id", o.AgentID);
  e.Int("seq", o.Seq);
  e.StrOmit("stream", o.Stream);
  e.Bytes("data", o.Data);
  e.Bool("last", o.Last);
  if (o.Last) {
    e.Int("dropped_chunks", o.DroppedChunks);
    e.Int("dropped_bytes", o.DroppedBytes);
  }
  e.w.EndObject();
  return e.Done();
}

Result<std::string> Marshal(const CancelRequest& c) {
  Encoder e;
  e.w.StartObject();
  e.Str("message_id", c.MessageID);
  e.Str("principal", c.Principal);
  e.Str("command_id", c.CommandID);
  e.StrOmit("signature", c.Signature);
  e.StrOmit("target_cluster", c.TargetCluster);
  e.StrOmit("target_agent_id", c.TargetAgentID);
  e.StrOmit("issued_at", c.IssuedAt);
  e.StrOmit("expires_at", c.ExpiresAt);
  e.StrOmit("key_id", c.KeyID);
  e.StrOmit("algorithm", c.Algorithm);
  e.w.EndObject();
  return e.Done();
}

Result<CommandRequest> UnmarshalCommandRequest(std::string_view data) {
  return Decode<CommandRequest>(data, "CommandRequest", RequestFields);
}
Result<CommandResponse> UnmarshalCommandResponse(std::string_view data) {
  return Decode<CommandResponse>(data, "CommandResponse", ResponseFields);
}
Result<HeartbeatMetrics> UnmarshalHeartbeat(std::string_view data) {
  return Decode<HeartbeatMetrics>(data, "HeartbeatMetrics", HeartbeatFields);
}
Result<AgentMetadata> UnmarshalMetadata(std::string_view data) {
  return Decode<AgentMetadata>(data, "AgentMetadata", MetadataFields);
}
Result<BootstrapRegisterPayload> UnmarshalBootstrapRegister(std::string_view data) {
  return Decode<BootstrapRegisterPayload>(data, "BootstrapRegisterPayload", RegisterFields);
}
Result<CommandOutput> UnmarshalCommandOutput(std::string_view data) {
  return Decode<CommandOutput>(data, "CommandOutput", OutputFields);
}
Result<CancelRequest> UnmarshalCancelRequest(std::string_view data) {
  return Decode<CancelRequest>(data, "CancelRequest", CancelFields);
}

}  // namespace ombrix::messages
