// Hexadecimal and standard Base64 (with padding) encodings.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ombrix {

std::string HexEncode(std::string_view bytes);  // lower case
// Either letter case. Errors: "odd length hex string", "invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

std::string Base64Encode(std::string_view bytes);
void AppendBase64(std::string& out, std::string_view bytes);
size_t Base64EncodedSize(size_t n);
// Writes exactly Base64EncodedSize(bytes.size()) characters to dst.
void EncodeBase64(char* dst, std::string_view bytes);
// Strict: padding required, no white space, no stray bits.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace ombrix
