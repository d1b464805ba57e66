// The JSON helpers the state directory's files share: text that came from outside is dumped
// with U+FFFD for invalid UTF-8, and members are read with their type checked.
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace gw::state_json {

using nlohmann::json;

// Text that came from a node may hold anything; invalid UTF-8 becomes U+FFFD rather than an
// exception.
inline std::string Dump(const json& j) {
  return j.dump(1, ' ', false, json::error_handler_t::replace);
}

inline Result<json> ParseObject(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("not valid JSON");
  if (!j.is_object()) return Fail("not a JSON object");
  return j;
}

// Member readers: false when the member is there with the wrong type.
inline bool GetInt(const json& o, const char* key, int64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}
inline bool GetBool(const json& o, const char* key, bool* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}
inline bool GetText(const json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace gw::state_json
