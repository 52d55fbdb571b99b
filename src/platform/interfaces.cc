#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "platform/cidr.h"
#include "platform/read_file.h"
#include "platform/sys_error.h"
#include "platform/text.h"

namespace ombrix::platform {
namespace {

// Owns the socket that the MTU ioctl needs.
class MTUReader {
 public:
  MTUReader() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~MTUReader() {
    if (fd_ >= 0) close(fd_);
  }
  MTUReader(const MTUReader&) = delete;
  MTUReader& operator=(const MTUReader&) = delete;

  int Read(const std::string& name) const {
    if (fd_ >= 0 && name.size() < IFNAMSIZ) {
      ifreq req {};
      std::memcpy(req.ifr_name, name.data(), name.size());
      if (ioctl(fd_, SIOCGIFMTU, &req) == 0) return req.ifr_mtu;
    }
    // Without a socket (a locked-down sandbox) sysfs still knows.
    auto text = ReadFile("/sys/class/net/" + name + "/mtu", 64);
    if (!text) return 0;
    const auto v = ParseDecimal(TrimSpace(*text));
    return v && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
  }

 private:
  const int fd_;
};

}  // namespace

std::string FormatMAC(const uint8_t* bytes, size_t len) {
  bool nonzero = false;
  for (size_t i = 0; i < len; ++i) nonzero |= bytes[i] != 0;
  if (!nonzero) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(SysError("getifaddrs", "", errno));
  std::vector<Interface> out;
  std::map<std::string, size_t, std::less<>> index;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    std::string_view name = ifa->ifa_name;
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    auto it = index.find(name);
    if (it == index.end()) {
      it = index.emplace(std::string(name), out.size()).first;
      Interface fresh;
      fresh.Name = std::string(name);
      fresh.Up = (ifa->ifa_flags & IFF_UP) != 0;
      out.push_back(std::move(fresh));
    }
    Interface& iface = out[it->second];
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      iface.MACAddr = FormatMAC(ll->sll_addr, len);
      iface.Up = (ifa->ifa_flags & IFF_UP) != 0;
    } else if (auto cidr = FormatCIDR(ifa->ifa_addr, ifa->ifa_netmask)) {
      iface.Addrs.push_back(std::move(*cidr));
    }
  }
  freeifaddrs(list);
  const MTUReader mtu;
  for (Interface& iface : out) iface.MTU = mtu.Read(iface.Name);
  return out;
}

}  // namespace ombrix::platform
