// A label's values as a notification's lines list them: in order, IPv4 addresses first (by port,
// then number), runs of consecutive addresses with the same port folded into "first~last", and
// the tokens joined in pieces of a byte budget. Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// The order values are listed in: IPv4 addresses first (by port, then number), then the others.
struct ValueLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

// One value of a label with the values of the labels that follow from it.
struct Item {
  std::string_view value;
  std::string beside;  // "[v w]" (already through OneLine), or ""
};

// The values in order, IPv4 addresses first (by port, then number), runs of addresses with the
// same port and the same values beside them as "first~last".
std::vector<std::string> ValueTokens(std::vector<Item> items);

// The tokens joined by ", " in pieces of at most budget bytes (a longer token is a piece alone).
std::vector<std::string> Pieces(const std::vector<std::string>& tokens, size_t budget);

}  // namespace gw
