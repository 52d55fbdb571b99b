// The host's network interfaces and their addresses, from getifaddrs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace ombrix::platform {

struct Interface {
  std::string Name;
  std::string MACAddr;  // lower-case "aa:bb:cc:dd:ee:ff"; empty when the interface has none
  int MTU = 0;          // 0 when it cannot be read
  bool Up = false;      // the administrative IFF_UP flag
  std::vector<std::string> Addrs;  // "addr/prefixlen", IPv4 and IPv6 as inet_ntop prints them
};

// Every interface in the order of its first appearance in getifaddrs, which
// lists the links by index before any address. Addresses of an alias label
// ("eth0:1") belong to their interface ("eth0"), since ':' cannot occur in
// an interface name.
Result<std::vector<Interface>> ListInterfaces();

// Lower-case two-digit hex bytes joined by ':'; empty for no bytes or only
// zero bytes (the loopback's placeholder address).
std::string FormatMAC(const uint8_t* bytes, size_t len);

}  // namespace ombrix::platform
