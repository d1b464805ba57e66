// Bytes of a string, for the tests that write and read byte streams.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace gw::testing {

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace gw::testing
