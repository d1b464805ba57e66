#include "monitor/ga_alarm_digest.h"

#include <fmt/format.h>

#include <utility>

namespace gw {

namespace {

constexpr std::string_view kDigestTail = "\n请及时处理";

std::string DigestHead(std::string_view prefix, const PairAlarmItem& first, size_t lines) {
  return fmt::format("{}[{}]跨境节点 [{}] 共 {} 条路径告警:", prefix, first.name, first.up_addr,
                     lines);
}

// The line of one item, numbered i, without its line feed.
std::string DigestLine(size_t i, const PairAlarmItem& item) {
  return fmt::format("{}. [{}]->[{}] 最近 {} 次失败: {}", i, item.up_addr, item.off_addr,
                     item.failures, CutAlarmLine(item.last_failure, kMaxAlarmLineBytes));
}

// The grouped texts of one group's items (two or more), split under cap.
void AppendGroup(std::string_view prefix, const std::vector<const PairAlarmItem*>& group,
                 size_t cap, std::vector<DigestText>& out) {
  std::string body;  // the lines of the text being built, each after its line feed
  size_t lines = 0;
  auto emit = [&] {
    out.push_back(
        {DigestHead(prefix, *group.front(), lines) + body + std::string(kDigestTail), true});
    body.clear();
    lines = 0;
  };
  for (const PairAlarmItem* item : group) {
    std::string line = DigestLine(lines + 1, *item);
    const size_t grown = DigestHead(prefix, *group.front(), lines + 1).size() + body.size() + 1 +
                         line.size() + kDigestTail.size();
    if (lines > 0 && grown > cap) {
      emit();
      line = DigestLine(1, *item);
    }
    body += '\n';
    body += line;
    ++lines;
  }
  emit();
}

}  // namespace

std::vector<DigestText> DigestPairAlarms(std::string_view prefix,
                                         std::span<const PairAlarmItem> items, size_t cap) {
  // The groups in the order of their first item; a pass holds few alarms, so a linear look-up.
  std::vector<std::vector<const PairAlarmItem*>> groups;
  for (const PairAlarmItem& item : items) {
    auto it = groups.begin();
    while (it != groups.end() &&
           ((*it).front()->name != item.name || (*it).front()->up_addr != item.up_addr)) {
      ++it;
    }
    if (it == groups.end()) {
      groups.push_back({&item});
    } else {
      it->push_back(&item);
    }
  }
  std::vector<DigestText> out;
  for (const auto& group : groups) {
    if (group.size() == 1) {
      out.push_back({group.front()->own_text, false});
    } else {
      AppendGroup(prefix, group, cap, out);
    }
  }
  return out;
}

}  // namespace gw
