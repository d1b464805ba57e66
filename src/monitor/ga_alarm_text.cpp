/*
 * Words the alarms of GA pairs in two stages: first the text of a single pair's failure, slowness,
 * flapping or recovery, then the merging of a pass's alarms into grouped texts. An item carries a
 * pair's own text next to a short detail, and DigestPairAlarms uses the first when the pair stands
 * alone in its group and the second when it is listed with others. The detail helpers serve both
 * stages, so slow and flapping pairs read the same either way. No state is kept between calls.
 */
#include "monitor/ga_alarm_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "utils/printable.h"

namespace gw {

namespace {

constexpr std::string_view kTail = "\n请及时处理";

// Outside text as the reader takes it.
std::string Out(std::string_view s, TextFor to) {
  return to == TextFor::kRobot ? OneLine(s) : std::string(s);
}

// "<prefix>[name]<what>: [up]->[off]".
std::string Head(std::string_view prefix, const GaPair& p, std::string_view what, TextFor to) {
  // what goes in as it is, since the callers build it from fixed words and a count; the other
  // parts come from outside and pass through Out.
  return fmt::format("{}[{}]{}: [{}]->[{}]", Out(prefix, to), Out(p.name, to), what,
                     Out(p.up_addr, to), Out(p.off_addr, to));
}

// For ms {900, 1200} and a threshold of 800 this gives "最近 2 次耗时 900, 1200 ms (阈值 800 ms)".
std::string SlowDetail(const std::vector<int64_t>& ms, int64_t threshold_ms) {
  return fmt::format("最近 {} 次耗时 {} ms (阈值 {} ms)", ms.size(), fmt::join(ms, ", "),
                     threshold_ms);
}

std::string FlapDetail(int64_t window, int64_t failures) {
  return fmt::format("最近 {} 次探测失败 {} 次", window, failures);
}

// A kind without a case of its own reads as the general word at the end. As there is no default, a
// compiler that checks switches over enums can point out a kind added later.
std::string_view DigestWhat(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSlow:
      return "延迟过高";
    case DigestKind::kFlap:
      return "不稳定";
    case DigestKind::kFailure:
      break;
  }
  return "告警";
}

// Kind, name and up address are taken from the first item, which is right only because a group
// shares all three. lines counts the pairs in this text, not in the whole group.
std::string DigestHead(std::string_view prefix, const PairAlarmItem& first, size_t lines) {
  return fmt::format("{}[{}]跨境节点 [{}] 共 {} 条路径{}:", OneLine(prefix), OneLine(first.name),
                     OneLine(first.up_addr), lines, DigestWhat(first.kind));
}

// The line of one item, numbered i, without its line feed.
std::string DigestLine(size_t i, const PairAlarmItem& item) {
  // detail is inserted unchanged, so whoever builds an item must have made it fit for one line
  // already, as FailureItem does.
  return fmt::format("{}. [{}]->[{}] {}", i, OneLine(item.up_addr), OneLine(item.off_addr),
                     item.detail);
}

// The grouped texts of one group's items (two or more), split under cap.
void AppendGroup(std::string_view prefix, const std::vector<const PairAlarmItem*>& group,
                 size_t cap, std::vector<DigestText>& out) {
  std::string body;  // the lines of the text being built, each after its line feed
  size_t lines = 0;
  // The head states the number of lines, so it is put in front only when the text is complete.
  auto emit = [&] {
    out.push_back({DigestHead(prefix, *group.front(), lines) + body + std::string(kTail), true});
    body.clear();
    lines = 0;
  };
  for (const PairAlarmItem* item : group) {
    std::string line = DigestLine(lines + 1, *item);
    // Measured in bytes with the head as it would be after adding this line, since the count in it
    // can gain a digit (9 to 10). The 1 is the line feed before the line.
    const size_t grown = DigestHead(prefix, *group.front(), lines + 1).size() + body.size() + 1 +
                         line.size() + kTail.size();
    // Without the test of lines, a first line that is too long by itself would emit a text with no
    // pairs. After a split the line is built again, because its number restarts: if the fourth
    // item does not fit, the first text lists 1 to 3 and the next begins at 1.
    if (lines > 0 && grown > cap) {
      emit();
      line = DigestLine(1, *item);
    }
    body += '\n';
    body += line;
    ++lines;
  }
  // Each pass of the loop leaves at least one line pending, so this last text is never empty.
  emit();
}

}  // namespace

std::string FailureText(std::string_view prefix, const GaPair& pair,
                        const std::vector<std::string>& failures, TextFor to) {
  std::string s = Head(prefix, pair, fmt::format("跨境最近 {} 次失败", failures.size()), to);
  // The robot gets each failure line cut short, so that all of them fit; the log keeps them whole.
  const size_t max_line = to == TextFor::kRobot ? kMaxAlarmLineBytes : SIZE_MAX;
  for (size_t i = 0; i < failures.size(); ++i) {
    s += '\n';
    // Out and the numbering come before the cut, so the limit covers the line as it is sent,
    // number included.
    s += CutAlarmLine(fmt::format("{}. {}", i + 1, Out(failures[i], to)), max_line);
  }
  s += kTail;
  return s;
}

std::string SlowText(std::string_view prefix, const GaPair& pair, const std::vector<int64_t>& ms,
                     int64_t threshold_ms, TextFor to) {
  return Head(prefix, pair, "跨境延迟过高", to) + " " + SlowDetail(ms, threshold_ms) +
         std::string(kTail);
}

std::string FlapText(std::string_view prefix, const GaPair& pair, int64_t window, int64_t failures,
                     TextFor to) {
  return Head(prefix, pair, "跨境不稳定", to) + " " + FlapDetail(window, failures) +
         std::string(kTail);
}

std::string RecoveryText(std::string_view prefix, const GaPair& pair, int64_t failures,
                         TextFor to) {
  // Leaves out kTail, which asks the reader to act: a recovery needs no action.
  return Head(prefix, pair, "跨境已恢复", to) + fmt::format(", 此前连续失败 {} 次", failures);
}

// Carries the count of all failures but the words of the last alone. With no failures the count is
// 0 and the words are empty. The cut applies to those words only, so the digest line, with its
// number and addresses, can be longer than kMaxAlarmLineBytes.
PairAlarmItem FailureItem(const GaPair& pair, const std::vector<std::string>& failures,
                          std::string own_text) {
  const std::string last = failures.empty() ? std::string() : OneLine(failures.back());
  return {
      DigestKind::kFailure,
      pair.name,
      pair.up_addr,
      pair.off_addr,
      fmt::format("最近 {} 次失败: {}", failures.size(), CutAlarmLine(last, kMaxAlarmLineBytes)),
      std::move(own_text)};
}

PairAlarmItem SlowItem(const GaPair& pair, const std::vector<int64_t>& ms, int64_t threshold_ms,
                       std::string own_text) {
  // The fields are set by position, so their order must follow the declaration of PairAlarmItem;
  // two swapped addresses would still compile.
  return {DigestKind::kSlow,  pair.name, pair.up_addr, pair.off_addr, SlowDetail(ms, threshold_ms),
          std::move(own_text)};
}

PairAlarmItem FlapItem(const GaPair& pair, int64_t window, int64_t failures, std::string own_text) {
  return {DigestKind::kFlap,  pair.name, pair.up_addr, pair.off_addr, FlapDetail(window, failures),
          std::move(own_text)};
}

// Groups by kind, name and up address. Given slow A, failed B and slow C on one node under one
// name, it returns the text listing A and C, then B's own text. The groups point into items, which
// must stay unchanged during the call; no items give no texts.
std::vector<DigestText> DigestPairAlarms(std::string_view prefix,
                                         std::span<const PairAlarmItem> items, size_t cap) {
  // The groups in the order of their first item; a pass holds few alarms, so a linear look-up.
  std::vector<std::vector<const PairAlarmItem*>> groups;
  for (const PairAlarmItem& item : items) {
    auto it = groups.begin();
    while (it != groups.end() &&
           ((*it).front()->kind != item.kind || (*it).front()->name != item.name ||
            (*it).front()->up_addr != item.up_addr)) {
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
      // cap is not applied here: a lone pair's text goes out as its builder made it.
      out.push_back({group.front()->own_text, false});
    } else {
      AppendGroup(prefix, group, cap, out);
    }
  }
  return out;
}

}  // namespace gw
