// Keeping alarm texts within what the robot accepts. The robot refuses a message over 20,000 bytes
// whole, so texts are cut below that, on UTF-8 character boundaries, in a way that says so; the
// monitors use the line helpers so that the lines that matter (every failure, the closing line)
// survive the cut. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// The most bytes of one alarm text, the cut tail included.
inline constexpr size_t kMaxAlarmBytes = 18000;
// The most bytes of one failure line of the GA alarm, "..." included.
inline constexpr size_t kMaxAlarmLineBytes = 1024;
// What ends a text that was cut.
inline constexpr std::string_view kAlarmCutTail = "\n...(已截断, 完整内容见日志)";

// The greatest length not above max at which s can be cut without splitting a UTF-8 character
// (bytes that are not valid UTF-8 may be split).
size_t Utf8CutPoint(std::string_view s, size_t max);

// text unchanged when it is at most kMaxAlarmBytes long; otherwise its head, cut on a character
// boundary, and kAlarmCutTail, kMaxAlarmBytes at most in all.
std::string CapAlarmText(std::string text);

// line unchanged when it is at most max_bytes long; otherwise its head, cut on a character
// boundary, and "...", max_bytes at most in all.
std::string CutAlarmLine(std::string_view line, size_t max_bytes = kMaxAlarmLineBytes);

// head, the lines, then tail, at most cap bytes: when not every line fits, the lines that fit (in
// order) and then omitted(k), the line that stands for the k lines left out. Head, tail and that
// line are always kept. Each line carries its own line feed.
std::string JoinAlarmLines(std::string_view head, const std::vector<std::string>& lines,
                           std::string_view tail, const std::function<std::string(size_t)>& omitted,
                           size_t cap = kMaxAlarmBytes);

}  // namespace gw
