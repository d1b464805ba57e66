// The JSON string writer shared by the log line encoder and the robot request body: strict,
// compact and safe to embed in HTML, byte for byte as readers of our logs expect.
//   " and \  -> \" and \\          \n \r \t -> \n \r \t        other bytes < 0x20 -> \u00XX
//   < > &    -> \u003c \u003e \u0026                             U+2028 U+2029 -> \u2028 \u2029
//   each byte of an invalid UTF-8 sequence -> \ufffd            everything else as it is
#pragma once

#include <string>
#include <string_view>

namespace gw {

// Appends s as a JSON string, quotes included, to *out.
void AppendJsonString(std::string* out, std::string_view s);

}  // namespace gw
