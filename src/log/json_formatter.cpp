#include "log/json_formatter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "log/json.h"

namespace gw::log {
namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The name a field is written under: the entry's own member names are moved aside.
std::string_view WrittenName(std::string_view name) {
  if (name == "time") return "fields.time";
  if (name == "msg") return "fields.msg";
  if (name == "level") return "fields.level";
  return name;
}

// Byte order of two names. Most names differ in their first byte, which is tried inline first.
bool NameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void AppendInt(std::string* out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes always hold an int64
  out->append(buf, end);
}

}  // namespace

void JsonFormatter::AppendTime(Clock::WallTime t, std::string* out) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t sec = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {  // before 1970: cut towards the earlier millisecond, as for later times
    milli += 1000;
    sec -= 1;
  }
  if (sec != cached_second_) {
    // The local-time breakdown is costly (time zone rules, a lock inside libc); a second's
    // breakdown serves every line within it.
    std::time_t tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) tm = std::tm{};
    char* p = cached_stamp_;
    std::copy_n(kMonths[static_cast<size_t>(tm.tm_mon) % 12].data(), 3, p);
    p[3] = ' ';
    p[4] = tm.tm_mday < 10 ? ' ' : static_cast<char>('0' + tm.tm_mday / 10);
    p[5] = static_cast<char>('0' + tm.tm_mday % 10);
    p[6] = ' ';
    Put2(p + 7, tm.tm_hour);
    p[9] = ':';
    Put2(p + 10, tm.tm_min);
    p[12] = ':';
    Put2(p + 13, tm.tm_sec);
    cached_second_ = sec;
  }
  char buf[19];
  std::copy_n(cached_stamp_, 15, buf);
  buf[15] = '.';
  buf[16] = static_cast<char>('0' + milli / 100);
  Put2(buf + 17, static_cast<int>(milli % 100));
  out->append(buf, sizeof buf);
}

void JsonFormatter::AppendMember(const Member& m, bool first, std::string* out) {
  if (!first) out->push_back(',');
  AppendJsonString(out, m.name);
  out->push_back(':');
  if (m.value == nullptr) {
    AppendJsonString(out, m.text);
  } else if (const auto* s = std::get_if<std::string>(m.value)) {
    AppendJsonString(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(m.value)) {
    AppendInt(out, *i);
  } else {
    AppendJsonString(out, std::get<gw::Error>(*m.value).Text());
  }
}

Status JsonFormatter::Format(const Record& record, std::string* out) {
  time_.clear();
  AppendTime(record.time, &time_);

  // The entry's own members and the fields moved aside, in byte order (at most six), to be merged
  // with the fields, which the map already holds in byte order.
  Member extra[6] = {{"level", nullptr, LevelName(record.level)},
                     {"msg", nullptr, record.message},
                     {"time", nullptr, time_}};
  size_t extras = 3;
  bool moved[3] = {};  // time, msg, level
  for (const auto& [name, value] : record.fields) {
    std::string_view written = WrittenName(name);
    if (written.size() == name.size()) continue;
    moved[written == "fields.time" ? 0 : written == "fields.msg" ? 1 : 2] = true;
    size_t k = extras++;
    for (; k > 0 && NameLess(written, extra[k - 1].name); --k) extra[k] = extra[k - 1];
    extra[k] = {written, &value, {}};
  }

  out->push_back('{');
  bool first = true;
  size_t next = 0;  // the next extra member to write
  for (const auto& [name, value] : record.fields) {
    if (WrittenName(name).size() != name.size()) continue;  // written as one of the extras
    // A caller's own "fields.msg" gives way to a moved "msg", so that names stay unique.
    if ((moved[0] && name == "fields.time") || (moved[1] && name == "fields.msg") ||
        (moved[2] && name == "fields.level")) {
      continue;
    }
    for (; next < extras && NameLess(extra[next].name, name); ++next, first = false) {
      AppendMember(extra[next], first, out);
    }
    AppendMember({name, &value, {}}, first, out);
    first = false;
  }
  for (; next < extras; ++next, first = false) AppendMember(extra[next], first, out);
  out->append("}\n");
  return {};
}

}  // namespace gw::log
