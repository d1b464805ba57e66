// The webhook's token check. Pure function; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace gw {

// Whether the Authorization header value is "Bearer <token>" (the scheme in any letter case) for
// this token; an empty token matches nothing. The comparison takes the same time wherever the
// texts differ.
bool BearerTokenMatches(std::optional<std::string_view> authorization, std::string_view token);

}  // namespace gw
