// Grouping the GA alarms of one pass: the alarms raised for pairs that share an entry name and an
// up address (one proxy node) become one text that lists them, so that an incident reaches the
// group as a few messages rather than one per pair. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alarm/alarm_text.h"

namespace gw {

// One pair's alarm as a grouped text lists it. Any kind of pair alarm can join a group: it gives
// the line's words (failures and the last failure's text) and the text it sends when it alarms
// alone.
struct PairAlarmItem {
  std::string name;          // the GA entry's name
  std::string up_addr;       // the node
  std::string off_addr;      // the far-side address
  int64_t failures = 0;      // the failures its own text counts
  std::string last_failure;  // the error text of its last failure, whole
  std::string own_text;      // the text it sends alone
};

// One text to hand to the alarm callable.
struct DigestText {
  std::string text;
  bool grouped = false;  // a text listing two or more pairs (or a part of such a list)
};

// The texts for the items of a pass, given in configuration order: the items of a name and up
// address that appear only once give their own_text unchanged; two or more give
//   "<prefix>[<name>]跨境节点 [<up>] 共 <m> 条路径告警:"
//   "<i>. [<up>]->[<off>] 最近 <k> 次失败: <last failure, cut by CutAlarmLine>" per item
//   "请及时处理"
// split between items into several such texts, each numbering and counting its own lines, when
// one would be longer than cap bytes (a text is never cut: a single line longer than cap is a
// text of its own). Texts come in the order of each group's first item.
std::vector<DigestText> DigestPairAlarms(std::string_view prefix,
                                         std::span<const PairAlarmItem> items,
                                         size_t cap = kMaxAlarmBytes);

}  // namespace gw
