// Address texts in CIDR form ("192.0.2.1/24", "fe80::1/64"): parsing back
// and formatting from socket addresses and netmasks.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

struct IPPrefix {
  std::array<uint8_t, 16> Addr{};
  size_t Len = 0;  // 4 or 16
  int Bits = 0;

  // A 4-byte address, or ::ffff:a.b.c.d (ten zero bytes, two 0xFF bytes).
  bool IsIPv4() const;
};

// "addr/bits" with a dotted IPv4 or a textual IPv6 address (no zone) and a
// decimal prefix length within the address size; nullopt otherwise.
std::optional<IPPrefix> ParseCIDR(std::string_view text);

// The number of leading one bits of a netmask.
int PrefixLength(const uint8_t* mask, size_t len);

// "addr/bits" for an AF_INET or AF_INET6 address as inet_ntop prints it,
// with the prefix length counted from mask (the full length when mask is
// null); nullopt for other families.
std::optional<std::string> FormatCIDR(const sockaddr* addr, const sockaddr* mask);

}  // namespace ombrix::platform
