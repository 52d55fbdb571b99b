#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/cidr.h"

namespace ombrix::platform {
namespace {

TEST(FormatMAC, LowerCaseHexOrNothing) {
  const uint8_t mac[] = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x0f};
  EXPECT_EQ(FormatMAC(mac, 6), "02:42:ac:11:00:0f");
  const uint8_t zero[6] = {};
  EXPECT_EQ(FormatMAC(zero, 6), "");
  EXPECT_EQ(FormatMAC(mac, 0), "");
}

TEST(ParseCIDR, FamiliesAndIPv4Mapped) {
  struct Case {
    std::string_view text;
    bool ok;
    size_t len;
    int bits;
    bool ipv4;
  };
  const Case cases[] = {
      {"192.0.2.7/24", true, 4, 24, true},
      {"::ffff:192.0.2.7/120", true, 16, 120, true},
      {"::ffff:c000:207/96", true, 16, 96, true},  // the same mapped address, hex form
      {"fe80::1/64", true, 16, 64, false},
      {"::1/128", true, 16, 128, false},
      {"::fffe:c000:207/96", true, 16, 96, false},  // one bit off mapped
      {"192.0.2.7/33", false, 0, 0, false},
      {"192.0.2.7", false, 0, 0, false},
      {"fe80::1%eth0/64", false, 0, 0, false},
      {"192.0.2.7/-1", false, 0, 0, false},
      {"192.0.2.7/0024", false, 0, 0, false},
      {"not an address/8", false, 0, 0, false},
  };
  for (const Case& c : cases) {
    const auto p = ParseCIDR(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->Len, c.len) << c.text;
    EXPECT_EQ(p->Bits, c.bits) << c.text;
    EXPECT_EQ(p->IsIPv4(), c.ipv4) << c.text;
  }
}

TEST(FormatCIDR, PrefixFromNetmask) {
  sockaddr_in a{}, m{};
  a.sin_family = m.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
  inet_pton(AF_INET, "255.255.240.0", &m.sin_addr);
  EXPECT_EQ(FormatCIDR(reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&m)), "10.1.2.3/20");
  EXPECT_EQ(FormatCIDR(reinterpret_cast<sockaddr*>(&a), nullptr), "10.1.2.3/32");

  sockaddr_in6 a6{}, m6{};
  a6.sin6_family = m6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:1.2.3.4", &a6.sin6_addr);
  inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00", &m6.sin6_addr);
  EXPECT_EQ(FormatCIDR(reinterpret_cast<sockaddr*>(&a6), reinterpret_cast<sockaddr*>(&m6)), "::ffff:1.2.3.4/120");

  const uint8_t gap[] = {0xFF, 0x0F};  // ones after a zero do not count
  EXPECT_EQ(PrefixLength(gap, 2), 8);
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(FormatCIDR(&other, nullptr));
}

TEST(ListInterfaces, RealLoopback) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  const auto lo = std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_EQ(lo->MACAddr, "");
  EXPECT_TRUE(lo->Up);
  EXPECT_GT(lo->MTU, 0);
  EXPECT_NE(std::find(lo->Addrs.begin(), lo->Addrs.end(), "127.0.0.1/8"), lo->Addrs.end());
  for (const Interface& i : *list) {
    EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](const Interface& j) { return j.Name == i.Name; }), 1)
        << i.Name;
    for (const std::string& a : i.Addrs) EXPECT_TRUE(ParseCIDR(a)) << a;
  }
}

}  // namespace
}  // namespace ombrix::platform
