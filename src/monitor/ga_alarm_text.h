// The GA alarm texts, all of them: a pair's failure, slow, flapping and recovery texts, and the
// grouped texts of the alarm digest (the alarms of one pass for the pairs of one proxy node, one
// text per kind, so that an incident reaches the group as a few messages rather than one per pair).
//
// A text is written for the log or for the robot. For the robot, text that came from outside (a
// node's error text, entry names, addresses) goes through OneLine (utils/printable.h), so that it
// cannot start a line of its own in the group, and each failure line is cut to
// kMaxAlarmLineBytes; the log keeps the original text. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/alarm_text.h"
#include "monitor/ga_pair.h"

namespace gw {

// Who reads a text.
enum class TextFor { kLog, kRobot };

// "<prefix>[name]跨境最近 N 次失败: [up]->[off]", one "\n<i>. <text>" line per failure, then
// "\n请及时处理".
std::string FailureText(std::string_view prefix, const GaPair& pair,
                        const std::vector<std::string>& failures, TextFor to);
// "<prefix>[name]跨境延迟过高: [up]->[off] 最近 k 次耗时 d1, ..., dk ms (阈值 threshold_ms ms)" and
// "\n请及时处理".
std::string SlowText(std::string_view prefix, const GaPair& pair, const std::vector<int64_t>& ms,
                     int64_t threshold_ms, TextFor to);
// "<prefix>[name]跨境不稳定: [up]->[off] 最近 W 次探测失败 f 次" and "\n请及时处理".
std::string FlapText(std::string_view prefix, const GaPair& pair, int64_t window, int64_t failures,
                     TextFor to);
// "<prefix>[name]跨境已恢复: [up]->[off], 此前连续失败 n 次".
std::string RecoveryText(std::string_view prefix, const GaPair& pair, int64_t failures, TextFor to);

// The kinds of alarm that a grouped text lists.
enum class DigestKind { kFailure, kSlow, kFlap };

// One pair's alarm as a grouped text lists it.
struct PairAlarmItem {
  DigestKind kind = DigestKind::kFailure;
  std::string name;      // the GA entry's name
  std::string up_addr;   // the node
  std::string off_addr;  // the far-side address
  std::string detail;    // its line's words after "[up]->[off] ", as the robot reads them
  std::string own_text;  // the text it sends alone
};

// The items of a pair's failure, slow and flap alarms (detail as in their own texts, the last
// failure's error text for the failure alarm).
PairAlarmItem FailureItem(const GaPair& pair, const std::vector<std::string>& failures,
                          std::string own_text);
PairAlarmItem SlowItem(const GaPair& pair, const std::vector<int64_t>& ms, int64_t threshold_ms,
                       std::string own_text);
PairAlarmItem FlapItem(const GaPair& pair, int64_t window, int64_t failures, std::string own_text);

// One text to hand to the alarm callable.
struct DigestText {
  std::string text;
  bool grouped = false;  // a text listing two or more pairs (or a part of such a list)
};

// The texts for the items of a pass, given in configuration order: the items of one kind, name and
// up address that appear only once give their own_text unchanged; two or more give
//   "<prefix>[<name>]跨境节点 [<up>] 共 <m> 条路径<告警|延迟过高|不稳定>:"
//   "<i>. [<up>]->[<off>] <detail>" per item
//   "请及时处理"
// split between items into several such texts, each numbering and counting its own lines, when
// one would be longer than cap bytes (a text is never cut: a single line longer than cap is a
// text of its own). Texts come in the order of each group's first item.
std::vector<DigestText> DigestPairAlarms(std::string_view prefix,
                                         std::span<const PairAlarmItem> items,
                                         size_t cap = kMaxAlarmBytes);

}  // namespace gw
