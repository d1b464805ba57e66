// URL percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gw {

enum class PlusMeans { kBlank, kItself };

// Decodes each %XX (either case); '+' stands for a blank in a query value (kBlank) and for itself
// in a path (kItself). nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> UrlUnescape(std::string_view s, PlusMeans plus);

}  // namespace gw
