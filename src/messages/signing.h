// The signed forms of a command request and their signatures, shared by the
// agent and whoever sends it commands (the operator tool, tests).
//
// The first form is the request's fields in a fixed order, each after a
// label, separated by line feeds, with numbers as 4-byte big-endian values:
//   MessageID:<id> \n Principal:<p> \n Command:<c> \n WorkingDir:<d> \n User:<u>
//   \n TimeoutSeconds:<low 32 bits of the timeout>
//   \n Args:<count> then per argument <length><bytes>
//   \n Env:<count> then per entry, keys in ascending byte order,
//      <key length><key><value length><value>
// with no terminating byte. The signature and every envelope field other
// than the message id stay outside it. Its signature is HMAC-SHA256.
//
// The second form binds a request to one agent and one stretch of time. A
// request uses it when it sets any of target_cluster, target_agent_id,
// issued_at, expires_at, key_id or algorithm. Its bytes are the prefix
// kSignedFormV2Prefix, then one entry per field in a fixed order:
//   message_id, principal, command, args, env, working_dir, user,
//   timeout_seconds, target_cluster, target_agent_id, issued_at,
//   expires_at, key_id, algorithm
// each entry <label length><label><value length><value> (4-byte big-endian
// lengths, the label being the field's JSON key). Text values are their
// bytes; timeout_seconds is 8 bytes big-endian two's complement; args is
// <count> then per argument <length><bytes>; env is <count> then per entry,
// keys in ascending byte order, <key length><key><value length><value>.
// A field added to the request later enters as one more entry after these,
// only when it is set, extension entries in ascending byte order of their
// labels: a request that leaves it unset keeps its bytes and its signature,
// and every entry is self-delimiting, so no two requests share a form. The
// one such field so far is stream_output, whose value is the single byte
// 0x01. Its signature is HMAC-SHA256 under the shared key or Ed25519 under
// an operator's key (messages/ed25519.h), as "algorithm" says.
//
// A cancel request has one signed form, built like the second: the prefix
// kCancelFormPrefix, then the entries message_id, principal, command_id,
// target_cluster, target_agent_id, issued_at, expires_at, key_id,
// algorithm. Its own prefix keeps a cancel's signature from ever verifying
// as a command's, and the other way round.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "messages/messages.h"

namespace ombrix::messages {

std::string CanonicalForm(const CommandRequest& req);
// Appends the canonical form to out (reusing its storage).
void AppendCanonicalForm(std::string& out, const CommandRequest& req);

// The 32-byte HMAC-SHA256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);

// The request's signature as the "signature" field carries it: lower-case
// hexadecimal HMAC-SHA256 of the canonical form.
std::string SignRequest(std::string_view key, const CommandRequest& req);

// ---- the second form ----

inline constexpr std::string_view kSignedFormV2Prefix = "ombrix-command-v2\n";
inline constexpr std::string_view kAlgorithmHMACSHA256 = "hmac-sha256";
inline constexpr std::string_view kAlgorithmEd25519 = "ed25519";

// Whether req sets any field of the second form.
bool UsesSignedFormV2(const CommandRequest& req);

std::string CanonicalFormV2(const CommandRequest& req);
void AppendCanonicalFormV2(std::string& out, const CommandRequest& req);

// Lower-case hexadecimal HMAC-SHA256 of the second form under key.
std::string SignRequestV2HMAC(std::string_view key, const CommandRequest& req);

// Whether id can be a key_id: 1 to 128 printable ASCII characters (0x21 to
// 0x7E), so that it prints and logs as it is.
bool IsKeyID(std::string_view id);

// The key id of the shared HMAC key in a second-form request: its fingerprint
// (common/key_fingerprint.h).
std::string HMACKeyID(std::string_view key);

// ---- cancel requests ----

inline constexpr std::string_view kCancelFormPrefix = "ombrix-cancel-v1\n";

// Whether req carries a signature or any binding field: it is then checked
// as a signed cancel.
bool IsSignedCancel(const CancelRequest& req);

std::string CanonicalCancelForm(const CancelRequest& req);

// Lower-case hexadecimal HMAC-SHA256 of the cancel's form under key.
std::string SignCancelHMAC(std::string_view key, const CancelRequest& req);

// An issued_at or expires_at text: exactly YYYY-MM-DDTHH:MM:SSZ, a valid UTC
// date and time in whole seconds. Error: "not a UTC time in whole seconds: %q".
Result<Time> ParseRequestTime(std::string_view text);
// t, truncated to whole seconds, in that form.
std::string FormatRequestTime(Time t);

}  // namespace ombrix::messages
