// The host's own identity: the IPv4 address of a network interface and the host name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace gw {

using Ipv4 = std::array<uint8_t, 4>;

// One address of an interface as the system lists it: 4 bytes (IPv4) or 16 bytes (IPv6).
struct InterfaceAddr {
  uint8_t len = 0;  // 0 (no IP address), 4 or 16
  std::array<uint8_t, 16> bytes{};
};

// The first non-loopback IPv4 address of the named interface, in the system's order; IPv4-mapped
// IPv6 addresses count as IPv4. Errors: "cannot find interface %s, err: %w",
// "cannot find addr from %v, err: %w", "cannot find ipv4 from %v".
Result<Ipv4> GetIpFromInterface(std::string_view name);

// The address walk of GetIpFromInterface over a given list; nullopt-like error when none fits.
Result<Ipv4> PickIpv4(std::span<const InterfaceAddr> addrs, std::string_view name);

// Dotted-decimal text of an IPv4 address, for example 10.0.3.17.
std::string Ipv4String(const Ipv4& ip);

// The host name. Error: the system's reason (the caller logs it and shows "unknown").
Result<std::string> GetLocalInfo();

}  // namespace gw
