#include "platform/cidr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/text.h"

namespace ombrix::platform {

bool IPPrefix::IsIPv4() const {
  if (Len == 4) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return Len == 16 && std::memcmp(Addr.data(), kMapped, sizeof kMapped) == 0;
}

std::optional<IPPrefix> ParseCIDR(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string addr(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  // At most three digits: a longer text is no prefix length anyway.
  const auto n = bits.size() <= 3 ? ParseDecimal(bits) : std::nullopt;
  if (!n) return std::nullopt;
  IPPrefix p;
  if (inet_pton(AF_INET, addr.c_str(), p.Addr.data()) == 1) {
    p.Len = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.Addr.data()) == 1) {
    p.Len = 16;
  } else {
    return std::nullopt;
  }
  if (*n > p.Len * 8) return std::nullopt;
  p.Bits = static_cast<int>(*n);
  return p;
}

int PrefixLength(const uint8_t* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      if ((mask[i] & (1u << b)) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

std::optional<std::string> FormatCIDR(const sockaddr* addr, const sockaddr* mask) {
  if (addr == nullptr) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  int bits = 0;
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    bits = 32;
    if (mask != nullptr) {
      bits = PrefixLength(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
    }
  } else if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    bits = 128;
    if (mask != nullptr) {
      bits = PrefixLength(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16);
    }
  } else {
    return std::nullopt;
  }
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace ombrix::platform
