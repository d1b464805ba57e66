// The JSON line form of log entries, the contract with log readers and log-based alerting:
//
//   {"alarm":"call","app_name":"gatewarden","level":"warning","msg":"a -\u003e b","region":"r1",
//    "src":"192.0.2.10","time":"Mar  7 09:41:27.058"}            (one line, broken here to fit)
//
// One compact object per line, members in ascending byte order of their names, ending in one line
// feed. The entry's fields are written first as they are (an error value as its text, an integer as
// a JSON number); a field named "time", "msg" or "level" is moved to "fields.<name>" so that it
// cannot hide the entry's own members. Then come `time` (local time, "Jan _2 15:04:05.000", the
// milliseconds cut off), `msg` and `level`. Texts go through AppendJsonString (log/json.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "log/log.h"

namespace gw::log {

// Thread-safety: Format keeps a reusable time text and the local-time breakdown of the last
// second it saw, so one instance must not be used by two threads at once; the logger calls it
// under its lock. Format always returns success: every field value has a JSON form.
class JsonFormatter final : public Formatter {
 public:
  JsonFormatter() = default;
  JsonFormatter(const JsonFormatter&) = delete;  // the caches are per instance
  JsonFormatter& operator=(const JsonFormatter&) = delete;

  Status Format(const Record& record, std::string* out) override;

  // Appends the 19-character time text of t in local time, e.g. "Mar  7 09:41:27.058".
  void AppendTime(Clock::WallTime t, std::string* out);

 private:
  struct Member {
    std::string_view name;
    const Value* value;     // the field's value, or null for the entry's own members
    std::string_view text;  // the text of an entry's own member
  };

  static void AppendMember(const Member& m, bool first, std::string* out);

  std::string time_;  // reused time text
  int64_t cached_second_ = INT64_MIN;
  char cached_stamp_[16] = {};  // "Jan _2 15:04:05" of cached_second_
};

}  // namespace gw::log
