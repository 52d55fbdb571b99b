// The JSON bodies the agent exchanges with the control plane.
//
// Keys are written in the order of the records below. Keys marked "omitted
// when empty" are left out for an empty string, list or map; no other key is
// ever left out. Output bytes are standard Base64, times RFC 3339 UTC with a
// trimmed fraction, maps in ascending key order. Decoding ignores unknown
// keys, leaves missing ones zero and fails on a value of the wrong shape.
// Encoding fails only for a non-finite number, which JSON cannot carry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace ombrix::messages {

using Labels = std::map<std::string, std::string>;

struct CommandRequest {
  std::string MessageID;                 // "message_id"
  std::string Principal;                 // "principal"
  std::string Command;                   // "command"
  std::vector<std::string> Args;         // "args", omitted when empty
  std::map<std::string, std::string> Env;  // "env", omitted when empty
  std::string WorkingDir;                // "working_dir", omitted when empty
  std::string User;                      // "user", omitted when empty
  int64_t TimeoutSeconds = 0;            // "timeout_seconds"
  std::string Signature;                 // "signature"
  // The second signed form (messages/signing.h); each omitted when empty.
  std::string TargetCluster;   // "target_cluster"
  std::string TargetAgentID;   // "target_agent_id"
  std::string IssuedAt;        // "issued_at", RFC 3339 UTC in whole seconds
  std::string ExpiresAt;       // "expires_at", the same form
  std::string KeyID;           // "key_id"
  std::string Algorithm;       // "algorithm": "hmac-sha256" or "ed25519"
  // Added later, after the fields above; each omitted when empty (false).
  bool StreamOutput = false;   // "stream_output": publish the output as it comes (CommandOutput)
  bool operator==(const CommandRequest&) const = default;
};

struct CommandResponse {
  std::string MessageID;     // "message_id"
  std::string AgentID;       // "agent_id"
  int64_t ExitCode = 0;      // "exit_code"
  std::string Stdout;        // "stdout", Base64, omitted when empty
  std::string Stderr;        // "stderr", Base64, omitted when empty
  int64_t DurationMs = 0;    // "duration_ms"
  bool TimedOut = false;     // "timed_out"
  bool StdoutTruncated = false;  // "stdout_truncated"
  bool StderrTruncated = false;  // "stderr_truncated"
  std::string Error;         // "error", omitted when empty
  bool Rejected = false;     // "rejected"
  std::string RejectReason;  // "reject_reason", omitted when empty
  int64_t Signal = 0;        // "signal": the signal that ended the command, omitted when 0
  // A command from the stream answered without running it: its message id
  // ran before (the earlier exit code, when known), or it came too late.
  bool Duplicate = false;  // "duplicate", omitted when false
  bool Expired = false;    // "expired", omitted when false
  // Added later, after the fields above; each omitted when empty (0).
  std::string Status;        // "status": kStatusCancelled, or empty
  std::string CancelledBy;   // "cancelled_by": the principal whose cancel ended the command
  int64_t ProcessesLeft = 0;  // "processes_left": the program's descendants alive when it ended
  bool operator==(const CommandResponse&) const = default;
};

// The status of a response whose command a cancel ended (or took out of the queue).
inline constexpr std::string_view kStatusCancelled = "cancelled";

// One piece of a running command's output, or the last message of its
// stream (Last, with what the agent dropped). Seq counts every piece the
// agent cut from 1, sent or dropped, so a missing number is a gap.
struct CommandOutput {
  std::string MessageID;   // "message_id": the command's
  std::string AgentID;     // "agent_id"
  int64_t Seq = 0;         // "seq"
  std::string Stream;      // "stream": kStreamStdout or kStreamStderr; omitted when empty (the last message)
  std::string Data;        // "data", Base64, omitted when empty
  bool Last = false;       // "last"
  int64_t DroppedChunks = 0;  // "dropped_chunks": written on the last message only
  int64_t DroppedBytes = 0;   // "dropped_bytes": written on the last message only
  bool operator==(const CommandOutput&) const = default;
};

inline constexpr std::string_view kStreamStdout = "stdout";
inline constexpr std::string_view kStreamStderr = "stderr";

// A request to end a running or queued command (messages/signing.h has its
// signed form). The binding fields are those of a second-form command
// request; each is omitted when empty, and so is the signature.
struct CancelRequest {
  std::string MessageID;      // "message_id": replaced by the envelope's
  std::string Principal;      // "principal"
  std::string CommandID;      // "command_id": the message id of the command to end
  std::string Signature;      // "signature"
  std::string TargetCluster;  // "target_cluster"
  std::string TargetAgentID;  // "target_agent_id"
  std::string IssuedAt;       // "issued_at"
  std::string ExpiresAt;      // "expires_at"
  std::string KeyID;          // "key_id"
  std::string Algorithm;      // "algorithm"
  bool operator==(const CancelRequest&) const = default;
};

struct DiskUsage {
  std::string Mountpoint;    // "mountpoint"
  double UsedPercent = 0;    // "used_percent"
  bool operator==(const DiskUsage&) const = default;
};

struct HeartbeatMetrics {
  std::string AgentID;            // "agent_id"
  Time TS;                        // "ts"
  double CPUPercent = 0;          // "cpu_percent"
  double MemPercent = 0;          // "mem_percent"
  std::vector<DiskUsage> Disks;   // "disks", omitted when empty
  std::string BootID;             // "boot_id", omitted when empty
  bool operator==(const HeartbeatMetrics&) const = default;
};

struct DiskInfo {
  std::string Mountpoint;   // "mountpoint"
  std::string Filesystem;   // "filesystem"
  uint64_t TotalBytes = 0;  // "total_bytes"
  uint64_t UsedBytes = 0;   // "used_bytes"
  double UsedPercent = 0;   // "used_percent"
  bool operator==(const DiskInfo&) const = default;
};

struct NIC {
  std::string Name;               // "name"
  std::string MACAddr;            // "mac_addr", omitted when empty
  std::vector<std::string> IPv4;  // "ipv4", omitted when empty
  std::vector<std::string> IPv6;  // "ipv6", omitted when empty
  bool DualStack = false;         // "dual_stack"
  int64_t MTU = 0;                // "mtu"
  bool Up = false;                // "up"
  bool operator==(const NIC&) const = default;
};

struct AgentMetadata {
  std::string AgentID;          // "agent_id"
  Time TS;                      // "ts"
  std::string Hostname;         // "hostname"
  std::string OS;               // "os"
  std::string Platform;         // "platform"
  std::string PlatformVersion;  // "platform_version"
  std::string KernelVersion;    // "kernel_version"
  std::string Architecture;     // "architecture"
  std::string VirtSystem;       // "virt_system", omitted when empty
  std::string VirtRole;         // "virt_role", omitted when empty
  int64_t CPUCount = 0;         // "cpu_count"
  uint64_t MemTotalBytes = 0;   // "mem_total_bytes"
  std::vector<DiskInfo> Disks;  // "disks", omitted when empty
  std::vector<NIC> NICs;        // "nics", omitted when empty
  std::map<std::string, std::string> Labels;  // "labels", omitted when empty
  bool operator==(const AgentMetadata&) const = default;
};

// {"agent_id":..., "proof":..., "agent":{"labels":{...}}}; "labels" is
// omitted when empty, "agent" never is.
struct BootstrapRegisterPayload {
  std::string AgentID;
  std::string Proof;
  std::map<std::string, std::string> Labels;
  bool operator==(const BootstrapRegisterPayload&) const = default;
};

Result<std::string> Marshal(const CommandRequest& v);
Result<std::string> Marshal(const CommandResponse& v);
Result<std::string> Marshal(const HeartbeatMetrics& v);
Result<std::string> Marshal(const AgentMetadata& v);
Result<std::string> Marshal(const BootstrapRegisterPayload& v);
Result<std::string> Marshal(const CommandOutput& v);
Result<std::string> Marshal(const CancelRequest& v);

Result<CommandRequest> UnmarshalCommandRequest(std::string_view data);
Result<CommandResponse> UnmarshalCommandResponse(std::string_view data);
Result<HeartbeatMetrics> UnmarshalHeartbeat(std::string_view data);
Result<AgentMetadata> UnmarshalMetadata(std::string_view data);
Result<BootstrapRegisterPayload> UnmarshalBootstrapRegister(std::string_view data);
Result<CommandOutput> UnmarshalCommandOutput(std::string_view data);
Result<CancelRequest> UnmarshalCancelRequest(std::string_view data);

}  // namespace ombrix::messages
