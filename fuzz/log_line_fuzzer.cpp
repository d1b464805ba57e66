// Arbitrary bytes through the JSON line form of log entries: as the message, as a field value and
// as a field name. The line must end in exactly one line feed and hold no other, parse as JSON, be
// safe to embed in HTML, and decode to the input with every byte that starts no valid UTF-8
// sequence replaced by U+FFFD. The replacement is checked against a table-driven decoder written
// here, independently of the encoder's own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log/json_formatter.h"
#include "log/log.h"

namespace {

// The length of the well-formed UTF-8 sequence at s[i] by the table of well-formed byte
// sequences (lead byte ranges with the allowed range of the second byte), or 0 when none starts
// there.
size_t WellFormedLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 == 0xE0) {
    n = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    n = 3;
  } else if (b0 == 0xED) {
    n = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    n = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    n = 4;
  } else if (b0 == 0xF4) {
    n = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// s with each byte that starts no well-formed sequence replaced by U+FFFD (EF BF BD).
std::string Expected(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = WellFormedLength(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static gw::log::JsonFormatter formatter;  // reused, as the logger reuses its one
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The field name is a short piece of the input after its first byte, which picks the length,
  // so that names with escapes, invalid bytes and the entry's own member names are covered too.
  const std::string name = size == 0 ? std::string() : text.substr(1, data[0] % 12);

  gw::log::Record record;
  record.level = static_cast<gw::log::Level>(size % 7);
  record.time = gw::Clock::WallTime{} + std::chrono::milliseconds(1700000000123LL + size * 977);
  record.message = text;
  record.fields.emplace("v", text);
  record.fields.emplace(name, text);  // no-op when the name is "v": the value is the same

  std::string line;
  Check(formatter.Format(record, &line).has_value());

  // Exactly one line feed, at the end; no raw control byte, no raw < > &, no raw U+2028/U+2029.
  Check(!line.empty() && line.find('\n') == line.size() - 1);
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    Check(c >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  Check(line.find("\xE2\x80\xA8") == std::string::npos);
  Check(line.find("\xE2\x80\xA9") == std::string::npos);

  // Parses as one JSON object (the parser also rejects invalid UTF-8) and decodes to the input.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  Check(j.is_object());
  const std::string want = Expected(text);
  Check(j.value("msg", std::string("<missing>")) == want);
  Check(j.value("v", std::string("<missing>")) == want);
  Check(j.value("level", std::string()) == gw::log::LevelName(record.level));
  Check(j.contains("time") && j["time"].is_string() && j["time"].get<std::string>().size() == 19);

  std::string written = Expected(name);
  if (written == "time" || written == "msg" || written == "level") written = "fields." + written;
  Check(j.contains(written) && j[written].is_string() && j[written].get<std::string>() == want);
  Check(j.size() == (name == "v" ? 4u : 5u));
  return 0;
}
