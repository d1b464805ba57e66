#include "utils/host_identity.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

namespace gw {
namespace {

bool IsLoopback(const InterfaceAddr& a) {
  if (a.len == 4) return a.bytes[0] == 127;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a.bytes.data(), kLoopback6, 16) == 0) return true;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.bytes.data(), kMapped, 12) == 0 && a.bytes[12] == 127;
}

}  // namespace

Result<Ipv4> PickIpv4(std::span<const InterfaceAddr> addrs, std::string_view name) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const InterfaceAddr& a : addrs) {
    if (a.len != 4 && a.len != 16) continue;
    if (IsLoopback(a)) continue;
    if (a.len == 4) return Ipv4{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      return Ipv4{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]};
    }
  }
  return Fail(fmt::format("cannot find ipv4 from {}", name));
}

Result<Ipv4> GetIpFromInterface(std::string_view name) {
  std::string ifname(name);
  if (ifname.empty() || ifname.size() >= IF_NAMESIZE || ::if_nametoindex(ifname.c_str()) == 0) {
    int err = ifname.size() >= IF_NAMESIZE || ifname.empty() ? ENODEV : errno;
    return Fail(fmt::format("cannot find interface {}, err: {}", name, ErrnoText(err)));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Fail(fmt::format("cannot find addr from {}, err: {}", name, ErrnoText(errno)));
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddr> addrs;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || ifname != it->ifa_name || it->ifa_addr == nullptr) continue;
    InterfaceAddr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      a.len = 4;
      std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.len = 16;
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    addrs.push_back(a);
  }
  return PickIpv4(addrs, name);
}

std::string Ipv4String(const Ipv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

Result<std::string> GetLocalInfo() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(ErrnoText(errno));
  return std::string(buf);
}

}  // namespace gw
