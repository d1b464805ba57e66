/*
 * Turns one notification into message texts in two stages. NotificationTexts sorts the alerts by
 * state, has Describe make a Section of each group that is not empty, and hands the sections to
 * Pack, which lays their lines into texts under a common title. Describe works on columns of label
 * values indexed by alert, so a position in one column means the same alert in another. The
 * columns and alert lists hold views and pointers into the notification, which must stay unchanged
 * until the call returns.
 */
#include "ding_relay/notification_texts.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "ding_relay/rfc3339.h"
#include "ding_relay/value_list.h"
#include "utils/printable.h"
#include "utils/state_files.h"

namespace gw {
namespace {

// A part of a text: lines that open it again when a text is split inside it (its header, the
// labels shared, the legend), then its own lines. Each line ends with its line feed.
struct Section {
  std::vector<std::string> context;
  std::vector<std::string> body;
};

// A non-empty out decides whether a space goes first, so the caller passes the same string for
// each pair of a line.
void AppendPairs(std::string* out, std::string_view k, std::string_view v) {
  if (!out->empty()) *out += ' ';
  AppendOneLine(out, k);
  *out += '=';
  AppendOneLine(out, v);
}

// Summaries past this count are not dropped silently: Describe adds them up in one closing line.
constexpr size_t kMaxSummaries = 20;

// The lines of a set of alerts (see NotificationTexts).
Section Describe(std::string header, const std::vector<const WebhookAlert*>& alerts,
                 const LabelPairs& group, size_t budget) {
  Section s;
  if (!header.empty()) s.context.push_back(header + "\n");
  // The labels in order of first appearance, the group's left out.
  std::vector<std::string_view> names;
  for (const WebhookAlert* a : alerts) {
    for (const auto& [k, v] : a->labels) {
      // Both searches are linear, and names keeps views into the alerts' own strings. The group's
      // labels are skipped because NotificationTexts already puts them in the title that Pack
      // writes on each text.
      if (std::ranges::find(group, k, &LabelPairs::value_type::first) == group.end() &&
          std::ranges::find(names, std::string_view(k)) == names.end()) {
        names.push_back(k);
      }
    }
  }
  // One label that is shown in the text, with its value for each alert; values[i] belongs to
  // alerts[i] throughout Describe.
  struct Column {
    std::string_view name;
    std::vector<std::string_view> values;  // one per alert
    size_t distinct = 0;
  };
  std::vector<Column> differ;
  std::string common;
  for (std::string_view name : names) {
    Column c{name, {}, 0};
    c.values.reserve(alerts.size());
    for (const WebhookAlert* a : alerts) c.values.push_back(LabelValue(a->labels, name));
    // A copy is sorted, since c.values must keep the alerts' order. After unique the distinct
    // values stand in front: off, on, off sorts to off, off, on and counts 2.
    std::vector<std::string_view> sorted = c.values;
    std::ranges::sort(sorted);
    c.distinct = static_cast<size_t>(std::ranges::unique(sorted).begin() - sorted.begin());
    if (c.distinct <= 1) {
      // front() needs at least one alert, which holds here: a name can only have come from an
      // alert's labels.
      AppendPairs(&common, name, c.values.front());
    } else {
      differ.push_back(std::move(c));
    }
  }
  if (!common.empty()) s.context.push_back(common + "\n");

  // The labels counted: the most varied first, each unless its values follow from one already
  // counted.
  auto follows = [&](const Column& dep, const Column& from) {
    std::map<std::string_view, std::string_view> seen;
    for (size_t i = 0; i < alerts.size(); ++i) {
      auto [it, fresh] = seen.emplace(from.values[i], dep.values[i]);
      if (!fresh && it->second != dep.values[i]) return false;
    }
    return true;
  };
  std::vector<size_t> order(differ.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A column cannot follow from one with fewer distinct values, so taking the most varied first
  // lets a single pass find what each depends on. The stable sort leaves ties in label order: of
  // two columns that follow from each other, the earlier is counted.
  std::ranges::stable_sort(
      order, [&](size_t a, size_t b) { return differ[a].distinct > differ[b].distinct; });
  std::vector<size_t> counted;
  std::vector<std::vector<size_t>> beside(differ.size());
  for (size_t i : order) {
    // A column goes beside the first counted one it follows from and no other, so its values are
    // written in one place only.
    auto from =
        std::ranges::find_if(counted, [&](size_t p) { return follows(differ[i], differ[p]); });
    if (from != counted.end()) {
      beside[*from].push_back(i);
    } else {
      counted.push_back(i);
    }
  }
  // The positions were collected by variety. Sorting them brings back the order of first
  // appearance, which also decides which label stands left of the arrow.
  std::ranges::sort(counted);  // written in the labels' order
  for (auto& b : beside) std::ranges::sort(b);

  // The name of a counted label with those beside it in brackets, in the same order in which
  // beside_of writes their values.
  auto legend_of = [&](size_t p) {
    std::string out = OneLine(differ[p].name);
    if (!beside[p].empty()) {
      out += '[';
      for (size_t k = 0; k < beside[p].size(); ++k) {
        if (k > 0) out += ' ';
        AppendOneLine(&out, differ[beside[p][k]].name);
      }
      out += ']';
    }
    return out;
  };
  // The bracketed values are read from one alert. Any alert with the same value in column p gives
  // the same text, because these columns follow from p.
  auto beside_of = [&](size_t p, size_t alert) {
    if (beside[p].empty()) return std::string();
    std::string out = "[";
    for (size_t k = 0; k < beside[p].size(); ++k) {
      if (k > 0) out += ' ';
      AppendOneLine(&out, differ[beside[p][k]].values[alert]);
    }
    return out + "]";
  };
  // Each distinct value of column p, with what is beside it, in alert order.
  auto items_of = [&](size_t p, const std::vector<size_t>& which) {
    std::vector<Item> items;
    std::map<std::string_view, bool> seen;
    for (size_t i : which) {
      if (seen.emplace(differ[p].values[i], true).second) {
        items.push_back({differ[p].values[i], beside_of(p, i)});
      }
    }
    return items;
  };

  // With nothing counted, as for a single alert, no value lines are written and the shared labels
  // say it all. With one label the line has no second side, so a piece may take twice the budget.
  if (counted.size() == 1) {
    s.context.push_back(legend_of(counted[0]) + "\n");
    std::vector<size_t> all(alerts.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (std::string& piece : Pieces(ValueTokens(items_of(counted[0], all)), 2 * budget)) {
      s.body.push_back(piece + "\n");
    }
  } else if (counted.size() == 2) {
    const size_t a = counted[0], b = counted[1];
    s.context.push_back(legend_of(a) + " -> " + legend_of(b) + "\n");
    // Each left value's right values, then the left values that share the same right values.
    std::map<std::string_view, std::vector<size_t>, ValueLess> by_left;
    for (size_t i = 0; i < alerts.size(); ++i) by_left[differ[a].values[i]].push_back(i);
    std::map<std::string, std::vector<size_t>> by_right;  // the right set -> an alert of each left
    std::vector<std::string> right_order;
    std::map<std::string, std::vector<size_t>> right_alerts;
    // Groups left values by their set of right values. Alerts a1/off, a2/off, a2/on and a3/off
    // give a1 and a3 the set {off} and a2 the set {off, on}, hence two lines: a1 and a3 -> off,
    // and a2 -> off and on. Since the left values of a line share the whole set, no line names a
    // pair that no alert has.
    for (const auto& [left, rows] : by_left) {
      std::vector<std::string_view> rights;
      for (size_t i : rows) rights.push_back(differ[b].values[i]);
      // Sorted and without duplicates, so that neither the order nor the repetition of alerts
      // makes equal sets look different.
      std::ranges::sort(rights);
      rights.erase(std::ranges::unique(rights).begin(), rights.end());
      std::string key;
      for (std::string_view r : rights) {
        key += r;
        // The terminator keeps the borders between values: without it {"ab", "c"} and {"a", "bc"}
        // would give the same key.
        key += '\0';
      }
      auto [it, fresh] = by_right.try_emplace(key);
      if (fresh) {
        right_order.push_back(key);
        // The rows of the first left value stand for the whole set, since the later ones with this
        // key have the same right values. Of each left value one row is enough, as items_of needs
        // only its value and brackets.
        right_alerts[key] = rows;
      }
      it->second.push_back(rows.front());
    }
    // Lines in the order of their first left value (right_order follows by_left's).
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> lines;
    for (const std::string& key : right_order) {
      lines.emplace_back(ValueTokens(items_of(a, by_right[key])),
                         ValueTokens(items_of(b, right_alerts[key])));
    }
    for (const auto& [left, right] : lines) {
      // Each piece of the left goes with each piece of the right, so a line still holds true when
      // read alone: 2 left pieces and 3 right ones make 6 lines.
      for (const std::string& l : Pieces(left, budget)) {
        for (const std::string& r : Pieces(right, budget)) s.body.push_back(l + " -> " + r + "\n");
      }
    }
  } else if (counted.size() >= 3) {
    // Here the columns set beside others are written as well, from differ rather than counted, and
    // each line carries the label names, so no legend is added.
    for (size_t i = 0; i < alerts.size(); ++i) {
      std::string line = fmt::format("{}.", i + 1);
      std::string pairs;
      for (const Column& c : differ) AppendPairs(&pairs, c.name, c.values[i]);
      s.body.push_back(CutAlarmLine(line + " " + pairs) + "\n");
    }
  }

  // The summaries, each with how many alerts carry it, most first.
  std::vector<std::pair<std::string_view, size_t>> summaries;
  std::map<std::string_view, size_t> at;
  for (const WebhookAlert* a : alerts) {
    if (a->summary.empty()) continue;
    // at holds the position of a summary in the vector, which therefore keeps the order of first
    // appearance; the stable sort below leaves equal counts in that order. Alerts without a
    // summary are not counted, so the counts may add up to less than the number of alerts.
    auto [it, fresh] = at.emplace(a->summary, summaries.size());
    if (fresh) summaries.emplace_back(a->summary, 0);
    ++summaries[it->second].second;
  }
  std::ranges::stable_sort(summaries,
                           [](const auto& x, const auto& y) { return x.second > y.second; });
  size_t more = 0, more_alerts = 0;
  for (size_t i = 0; i < summaries.size(); ++i) {
    // With 23 distinct summaries, 20 get a line and the closing line says 3 more, with the number
    // of alerts that carry them.
    if (i >= kMaxSummaries) {
      ++more;
      more_alerts += summaries[i].second;
      continue;
    }
    s.body.push_back(
        CutAlarmLine(fmt::format("{} x {}", summaries[i].second, OneLine(summaries[i].first))) +
        "\n");
  }
  if (more > 0)
    s.body.push_back(fmt::format("... {} more summaries ({} alerts)\n", more, more_alerts));

  std::optional<int64_t> first;
  for (const WebhookAlert* a : alerts) {
    // A start time that does not parse is passed over; if none parses, the line is left out.
    if (auto t = ParseRfc3339(a->starts_at); t && (!first || *t < *first)) first = t;
  }
  if (first) {
    s.body.push_back(
        "first started " +
        LocalTimeText(std::chrono::system_clock::from_time_t(static_cast<time_t>(*first))) + "\n");
  }
  return s;
}

// The sections packed into texts of at most cap bytes: each starts with the title (with "(i/k)"
// when there are several), each section's context is repeated where a text starts inside it, and
// each ends with the tail.
std::vector<std::string> Pack(std::string_view tag, std::string_view rest,
                              const std::vector<Section>& sections, std::string_view tail,
                              size_t cap) {
  constexpr size_t kMarkReserve = 24;  // " (9999/9999)" and room
  // The number of texts is known only after the lines are laid out, so room for the "(i/k)" mark
  // is set aside beforehand, even when one text results. The 1 is the line feed after the title.
  const size_t fixed = tag.size() + rest.size() + 1 + tail.size() + kMarkReserve;
  const size_t room = cap > fixed ? cap - fixed : 0;
  std::vector<std::string> bodies(1);
  for (const Section& s : sections) {
    size_t context = 0;
    for (const std::string& c : s.context) context += c.size();
    bool opened = false;
    auto open = [&] {
      for (const std::string& c : s.context) bodies.back() += c;
      opened = true;
    };
    // A section without lines of its own still shows its context, once.
    if (s.body.empty()) {
      if (!bodies.back().empty() && bodies.back().size() + context > room) bodies.emplace_back();
      open();
      continue;
    }
    for (const std::string& line : s.body) {
      // The context counts only while it is still to be written. With room 100 and 80 bytes used,
      // a line of 10 fits if the section is open; with 15 bytes of context to come it would make
      // 105, so a new text begins, and the context is written again there.
      const size_t need = line.size() + (opened ? 0 : context);
      if (!bodies.back().empty() && bodies.back().size() + need > room) {
        bodies.emplace_back();
        opened = false;
      }
      if (!opened) open();
      bodies.back() += line;
    }
  }
  std::vector<std::string> texts;
  // bodies starts with one element, so at least one text comes back. Relay::Serve relies on this
  // when it takes front().
  const size_t k = bodies.size();
  for (size_t i = 0; i < k; ++i) {
    std::string t(tag);
    if (k > 1) t += fmt::format(" ({}/{})", i + 1, k);
    t += rest;
    t += '\n';
    t += bodies[i];
    // Without a tail the final line feed is removed; with one, that line feed puts the tail on its
    // own line.
    if (tail.empty()) {
      if (t.ends_with('\n')) t.pop_back();
    } else {
      t += tail;
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

}  // namespace

std::vector<std::string> NotificationTexts(const WebhookNotification& n, const HostSilent& silent,
                                           size_t cap) {
  constexpr std::string_view kSilentTag = "no longer reported (host silent)";
  std::vector<const WebhookAlert*> firing, resolved, expired;
  for (const WebhookAlert& a : n.alerts) {
    if (a.firing) {
      // The test for an empty silent comes first because calling an empty std::function throws.
      // Firing alerts are never checked against it.
      firing.push_back(&a);
    } else if (silent && silent(LabelValue(a.labels, "instance"))) {
      expired.push_back(&a);
    } else {
      resolved.push_back(&a);
    }
  }
  // The size allowed for one side of a value line, so that Pack gets lines short enough to spread
  // over texts. A cap of 18,000 gives 3,600; the bounds take over below 320 and above 20,000.
  const size_t budget = std::clamp<size_t>(cap / 5, 64, 4000);
  const auto truncated = static_cast<size_t>(n.truncated);
  std::string tag;
  std::vector<Section> sections;
  auto add = [&](std::string header, const std::vector<const WebhookAlert*>& alerts) {
    if (!alerts.empty())
      sections.push_back(Describe(std::move(header), alerts, n.group_labels, budget));
  };
  // The group that leads gets no header, as the title already carries its tag, and the alerts
  // Alertmanager left out are added to its count: 3 firing and 2 left out give [FIRING:5].
  if (n.firing) {
    tag = fmt::format("[FIRING:{}]", firing.size() + truncated);
    add("", firing);
    add(fmt::format("[RESOLVED:{}]", resolved.size()), resolved);
    add(fmt::format("[{}:{}]", kSilentTag, expired.size()), expired);
  } else if (!resolved.empty() || expired.empty()) {
    tag = fmt::format("[RESOLVED:{}]", resolved.size() + truncated);
    add("", resolved);
    add(fmt::format("[{}:{}]", kSilentTag, expired.size()), expired);
    add(fmt::format("[FIRING:{}]", firing.size()), firing);
  } else {
    tag = fmt::format("[{}:{}]", kSilentTag, expired.size() + truncated);
    add("", expired);
    add(fmt::format("[FIRING:{}]", firing.size()), firing);
  }
  if (truncated > 0) {
    sections.push_back(
        {{}, {fmt::format("{} more alerts left out by Alertmanager (max_alerts)\n", truncated)}});
  }
  std::string_view alertname = LabelValue(n.group_labels, "alertname");
  // The common labels are the fallback for a notification not grouped by alertname. The loop below
  // skips that key so that the title does not name it twice.
  if (alertname.empty()) alertname = LabelValue(n.common_labels, "alertname");
  std::string rest;
  if (!alertname.empty()) {
    rest += ' ';
    AppendOneLine(&rest, alertname);
  }
  for (const auto& [k, v] : n.group_labels) {
    if (k == "alertname") continue;
    rest += ' ';
    AppendOneLine(&rest, k);
    rest += '=';
    AppendOneLine(&rest, v);
  }
  // Cut before Pack, which takes the title's length off the room of each text.
  rest = CutAlarmLine(rest);
  return Pack(tag, rest, sections, n.firing ? "请及时处理" : "", cap);
}

}  // namespace gw
