#include "alarm/alarm_text.h"

#include <algorithm>

namespace gw {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t Utf8CutPoint(std::string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  // A character is at most 4 bytes: step back over at most 3 continuation bytes. A longer run is
  // not UTF-8, and is cut where it stands.
  for (size_t back = 0; back < 4 && max >= back; ++back) {
    if (!IsContinuation(s[max - back])) return max - back;
  }
  return max;
}

std::string CapAlarmText(std::string text) {
  if (text.size() <= kMaxAlarmBytes) return text;
  text.resize(Utf8CutPoint(text, kMaxAlarmBytes - kAlarmCutTail.size()));
  text += kAlarmCutTail;
  return text;
}

std::string CutAlarmLine(std::string_view line, size_t max_bytes) {
  constexpr std::string_view kEllipsis = "...";
  if (line.size() <= max_bytes) return std::string(line);
  size_t keep = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  std::string out(line.substr(0, Utf8CutPoint(line, keep)));
  out += kEllipsis;
  return out;
}

std::string JoinAlarmLines(std::string_view head, const std::vector<std::string>& lines,
                           std::string_view tail, const std::function<std::string(size_t)>& omitted,
                           size_t cap) {
  size_t total = head.size() + tail.size();
  for (const std::string& l : lines) total += l.size();
  std::string out(head);
  if (total <= cap) {
    for (const std::string& l : lines) out += l;
    out += tail;
    return out;
  }
  // Room for the omission line at its longest (every line left out), so that it always fits.
  const size_t budget =
      cap - std::min(cap, head.size() + tail.size() + omitted(lines.size()).size());
  size_t used = 0, kept = 0;
  for (; kept < lines.size() && used + lines[kept].size() <= budget; ++kept) {
    used += lines[kept].size();
    out += lines[kept];
  }
  out += omitted(lines.size() - kept);
  out += tail;
  return out;
}

}  // namespace gw
