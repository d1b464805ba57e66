#include "config/config_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace gw {
namespace {

// The number of members of an aggregate: the most initializers it takes.
struct AnyValue {
  template <typename T>
  operator T() const;  // never called: only named in unevaluated braces
};
template <typename T, typename... A>
constexpr size_t MemberCount() {
  if constexpr (requires { T{A{}..., AnyValue{}}; }) {
    return MemberCount<T, A..., AnyValue>();
  } else {
    return sizeof...(A);
  }
}

// A new member of Config without its row would be decoded, defaulted and reloaded by nobody.
TEST(ConfigKeysTest, EveryMemberHasOneRow) {
  static_assert(MemberCount<GaAddrInfo>() == 4);  // the counting itself
  EXPECT_EQ(ConfigKeys().size(), MemberCount<Config>());
  std::set<std::string_view> names;
  std::set<size_t> members;
  const Config c;
  for (const ConfigKey& k : ConfigKeys()) {
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    const size_t offset = std::visit(
        [&](auto m) {
          return static_cast<size_t>(reinterpret_cast<const char*>(&(c.*m)) -
                                     reinterpret_cast<const char*>(&c));
        },
        k.member);
    EXPECT_TRUE(members.insert(offset).second) << k.name << " shares a member";
    EXPECT_NE(k.affects, 0u) << k.name << " affects nothing";
  }
}

// A change of each key alone is seen as that key and nothing else, and the defaults are the
// table's: those that come before decoding are Config's own starting values.
TEST(ConfigKeysTest, EachRowIsChangedAloneAndDefaultsAreTheTables) {
  const Config base;
  Config zero = base;
  ApplyKeyDefaults(&zero, false);
  ApplyKeyDefaults(&zero, true);
  for (const ConfigKey& k : ConfigKeys()) {
    SCOPED_TRACE(k.name);
    Config changed = base;
    std::visit(
        [&](auto m) {
          auto& v = changed.*m;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) {
            v = !v;
          } else if constexpr (std::is_same_v<V, int64_t>) {
            v += 7;
          } else if constexpr (std::is_same_v<V, std::string>) {
            v += "x";
          } else {
            v.emplace_back();
          }
        },
        k.member);
    EXPECT_EQ(ChangedKeys(base, changed), std::vector<std::string>{std::string(k.name)});
    EXPECT_EQ(AffectedBy(ChangedKeys(base, changed)), k.affects);

    std::visit(
        [&](auto m) {
          const auto& start = base.*m;
          const auto& filled = zero.*m;
          using V = std::decay_t<decltype(start)>;
          if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, bool>) {
            switch (k.rule) {
              case DefaultRule::kBeforeDecoding:
                EXPECT_EQ(start, std::get<V>(k.def));
                break;
              case DefaultRule::kWhenZero:
              case DefaultRule::kWhenNotPositive:
                EXPECT_EQ(filled, std::get<V>(k.def));
                break;
              case DefaultRule::kNone:
                EXPECT_EQ(filled, V{});
                break;
            }
          } else if constexpr (std::is_same_v<V, std::string>) {
            EXPECT_EQ(filled, k.rule == DefaultRule::kWhenZero
                                  ? std::string(std::get<std::string_view>(k.def))
                                  : std::string());
          } else {
            EXPECT_TRUE(filled.empty());
          }
        },
        k.member);
  }
  EXPECT_TRUE(ChangedKeys(base, base).empty());
  EXPECT_EQ(AffectedBy({}), 0u);
}

TEST(ConfigKeysTest, UnknownKeyTextSuggestsTheClosestKnownKey) {
  const std::vector<std::string_view> known = ConfigKeyNames();
  const struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"ga_frequncy", R"(unknown key "ga_frequncy" (did you mean "ga_frequency"?))"},
      {"acces_token", R"(unknown key "acces_token" (did you mean "access_token"?))"},
      {"ga_adr", R"(unknown key "ga_adr" (did you mean "ga_addr"?))"},
      {"metric_listen", R"(unknown key "metric_listen" (did you mean "metrics_listen"?))"},
      {"alertmanager_url", R"(unknown key "alertmanager_url" (did you mean "alertmanager_urls"?))"},
      {"GA_SECRT", R"(unknown key "GA_SECRT" (did you mean "ga_secret"?))"},  // case ignored
      {"regionxyz", R"(unknown key "regionxyz")"},                            // three edits away
      {"", R"(unknown key "")"},
      {"a\"b\n", R"(unknown key "a\"b\n")"},  // escaped: one line, the quote kept apart
  };
  for (const auto& c : cases) EXPECT_EQ(UnknownKeyText(c.key, known), c.want);
}

}  // namespace
}  // namespace gw
