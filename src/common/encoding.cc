#include "common/encoding.h"

#include <fmt/format.h>

#include <array>

#include "common/utf8.h"

namespace ombrix {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<int8_t, 256> MakeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = MakeB64Table();

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // Report an invalid character before an odd length, as readers expect the
  // first bad byte to be named.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      const utf8::Decoded d = utf8::DecodeRune(text.substr(i));
      std::string ch;
      utf8::AppendRune(ch, d.rune);
      return Fail(fmt::format("invalid byte: U+{:04X} '{}'", static_cast<uint32_t>(d.rune), ch));
    }
  }
  if (text.size() % 2 != 0) return Fail("odd length hex string");
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  }
  return out;
}

size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

void AppendBase64(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + Base64EncodedSize(bytes.size()));
  EncodeBase64(out.data() + start, bytes);
}

void EncodeBase64(char* dst, std::string_view bytes) {
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  while (n >= 3) {
    const uint32_t v = static_cast<uint32_t>(src[0]) << 16 | static_cast<uint32_t>(src[1]) << 8 | src[2];
    dst[0] = kB64[v >> 18];
    dst[1] = kB64[(v >> 12) & 0x3F];
    dst[2] = kB64[(v >> 6) & 0x3F];
    dst[3] = kB64[v & 0x3F];
    src += 3;
    dst += 4;
    n -= 3;
  }
  if (n > 0) {
    uint32_t v = static_cast<uint32_t>(src[0]) << 16;
    if (n == 2) v |= static_cast<uint32_t>(src[1]) << 8;
    dst[0] = kB64[v >> 18];
    dst[1] = kB64[(v >> 12) & 0x3F];
    dst[2] = n == 2 ? kB64[(v >> 6) & 0x3F] : '=';
    dst[3] = '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto corrupt = [](size_t at) { return Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  if (text.size() % 4 != 0) return corrupt(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int8_t v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<size_t>(j)];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return corrupt(i + static_cast<size_t>(j));
      v[j] = kB64Table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return corrupt(i + static_cast<size_t>(j));
    }
    const uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                          static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
    // Bits that the padding says are unused must be zero.
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return corrupt(i + 2);
  }
  return out;
}

}  // namespace ombrix
