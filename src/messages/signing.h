// The signed form of a command request and its HMAC-SHA256 signature.
//
// The canonical form is the request's fields in a fixed order, each after a
// label, separated by line feeds, with numbers as 4-byte big-endian values:
//   MessageID:<id> \n Principal:<p> \n Command:<c> \n WorkingDir:<d> \n User:<u>
//   \n TimeoutSeconds:<low 32 bits of the timeout>
//   \n Args:<count> then per argument <length><bytes>
//   \n Env:<count> then per entry, keys in ascending byte order,
//      <key length><key><value length><value>
// with no terminating byte. The signature and every envelope field other
// than the message id stay outside it. The agent and whoever sends it
// commands (the operator tool, tests) sign with these functions.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace ombrix::messages
