#include "core/user_rules/user_rules.h"

#include <thread>

#include "base/files.h"
#include "config/rules/rule_document.h"
#include "core/settings/settings.h"
#include "storage/cipher.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;

class UserRulesTest : public testing::Test {
 protected:
  Json stored() const { return parse_json(decrypt_for_storage(read_file(path).value())).value(); }

  /// Without the system's rules.
  std::vector<std::string> listed(std::string_view settings_text = {}) const {
    const std::vector<RoutingRule> all = rules.list_routing_rules(settings_text).value();
    std::vector<std::string> lines;
    for (const RoutingRule& rule : all) {
      if (rule.source == RoutingRule::Source::System) continue;
      lines.push_back(
          fmt::format("{} {} {} {}", rule.label.value(), rule.outbound, rule.type, rule.pattern));
    }
    return lines;
  }

  const TempDir dir;
  const std::string path = dir.path("user_rules.json");
  Settings settings{dir.path()};
  UserRules rules{dir.path("mihomo"), settings};
};

TEST_F(UserRulesTest, RefusesWhatWouldSpoilTheEnginesLine) {
  struct Row {
    std::string_view type;
    std::vector<std::string_view> good;
    std::vector<std::string_view> bad;
  };
  const Row rows[] = {
      {"domain", {" a.com\n", "例子.com"}, {"a,b", "a b", "a\nb", "a\u3000b", "a\x7f", "a\u009f"}},
      {"IP-CIDR",
       {"0.0.0.0/0", "1.2.3.4/32", "2001:db8::/128"},
       {"1.2.3.4", "1.2.3.0/33", "1.2.3.0/abc", "1.2.3.0/+24", "1.2.3.0/024", "1.2.3/24"}},
      {"IP-CIDR6", {"::/0"}, {"::/129", "::/1/2"}},
      {"DST-PORT", {"65535", "1000-2000", "9-1"}, {"0", "65536", "80-", "-80", "1-2-3", "+80"}},
      {"IP-PORT", {"192.0.2.0/24:80", "[2001:db8::1]:443"}, {"192.0.2.1", "2001:db8::1:443"}},
      {"GEOIP", {"private"}, {"c-n"}},
  };
  for (const auto& [type, good, bad] : rows) {
    for (const std::string_view pattern : good)
      EXPECT_EQ(outcome(validate_user_rule({"", " Block", type, pattern})), "ok") << pattern;
    for (const std::string_view pattern : bad) {
      EXPECT_EQ(outcome(rules.user_rule_add({"", "proxy", type, pattern})), "internal_protocol")
          << pattern;
    }
  }

  const std::pair<UserRule, std::string_view> others[] = {
      {{"a,b", "proxy", "DOMAIN", "a"}, "internal_protocol"},
      {{"a\nb", "proxy", "DOMAIN", "a"}, "internal_protocol"},
      {{"", "", "DOMAIN", "a"}, "engine_outbound_invalid"},
      {{"", "HK 01", "DOMAIN", "a,b"}, "engine_outbound_invalid"},
      {{"", "HK 01", "DOMAIN", " "}, "engine_rule_pattern_empty"},
      {{"", "proxy", "domain_suffix", ""}, "engine_rule_type_unsupported[DOMAIN_SUFFIX]"},
  };
  for (const auto& [rule, error] : others) EXPECT_EQ(outcome(rules.user_rule_add(rule)), error);
  EXPECT_FALSE(path_exists(path));
}

TEST_F(UserRulesTest, TheFirstChangeEditsACopyOfTheDefaults) {
  for (const UserRule& rule : {UserRule{"Mine", " direct", "DOMAIN", " a.com "},
                               UserRule{"Mine", "direct", "DOMAIN", "b.com"},
                               UserRule{"Mine", "direct", "DOMAIN", "a.com"},
                               UserRule{"Mine", "Proxy", "DST-PORT", "80"}}) {
    ASSERT_TRUE(is_ok(rules.user_rule_add(rule)));
  }
  Json expected = default_rule_document();
  const Json added = Json::parse(R"([
      {"_label": "Mine", "outbound": "Proxy", "_isSystem": false, "port": ["80"]},
      {"_label": "Mine", "outbound": "direct", "_isSystem": false, "domain": ["a.com", "b.com"]}])");
  expected["rules"].insert(expected["rules"].begin(), added.begin(), added.end());
  EXPECT_EQ(stored(), expected);
  EXPECT_FALSE(read_file(path).value().contains("a.com"));
}

TEST_F(UserRulesTest, RemovesFromEveryGroupOfThatLabelAndOutbound) {
  dir.write("user_rules.json", R"({"kept": 1, "rules": [7,
      {"_label": "L", "outbound": " direct", "domain": ["a", "b", "a"], "geoip": ["a"]},
      {"_label": "L", "outbound": "direct", "domain": ["a"]},
      {"_label": "L", "outbound": "direct"},
      {"_label": "L", "outbound": "proxy", "domain": ["a"]}]})");
  ASSERT_TRUE(is_ok(rules.user_rule_remove({"L", "direct ", "DOMAIN", " a"})));
  ASSERT_TRUE(is_ok(rules.user_rule_remove({"", "", "DOMAIN", "absent"})));
  EXPECT_EQ(stored(), Json::parse(R"({"kept": 1, "rules": [7,
      {"_label": "L", "outbound": " direct", "domain": ["b"], "geoip": ["a"]},
      {"_label": "L", "outbound": "direct", "domain": []},
      {"_label": "L", "outbound": "direct"},
      {"_label": "L", "outbound": "proxy", "domain": ["a"]}]})"));
}

TEST_F(UserRulesTest, ADamagedFileIsNeverOverwritten) {
  const UserRule rule{"", "proxy", "DOMAIN", "a"};
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", "internal_serialize_failed"},
      {"not ciphertext", "internal_serialize_failed"},
      {"[]", "internal_protocol"},
      {R"({"rules": [{"outbound": "proxy", "domain": null}]})", "internal_protocol"},
  };
  for (const auto& [content, error] : rows) {
    dir.write("user_rules.json", content);
    EXPECT_EQ(outcome(rules.user_rule_add(rule)), error) << content;
    EXPECT_EQ(read_file(path).value(), content);
  }
}

TEST_F(UserRulesTest, OnlyTheListDoesWithoutAFileThatCannotBeRead) {
  const std::vector<std::string> defaults = listed();
  ASSERT_TRUE(is_ok(create_directories(path)));
  EXPECT_EQ(listed(), defaults);
  EXPECT_EQ(outcome(rules.user_rule_remove({"", "", "DOMAIN", "a"})), "internal_unexpected");
  EXPECT_EQ(outcome(rules.delete_user_rules()), "internal_unexpected");
  EXPECT_EQ(outcome(UserRules("", settings).user_rule_remove({"", "", "DOMAIN", "a"})),
            "internal_not_initialized");
}

TEST_F(UserRulesTest, ListsOwnRulesThenRemoteSetsThenDefaults) {
  dir.write("user_rules.json", R"({"rules": [
      {"_label": "Telegram", "outbound": "proxy", "domain_suffix": ["t.me", "mine"]},
      {"port": [80, "81", true], "ip_cidr": ["::/0"], "geoip": "cn", "domain": null}]})");
  settings.apply({.clash_rules_urls = {{.url = "https://a.example", .name = "set"}}});

  EXPECT_THAT(
      listed("not JSON"),
      ElementsAre("Telegram proxy domain_suffix mine", " proxy domain —", " proxy ip-cidr6 ::/0",
                  " proxy geoip cn", " proxy dst-port 80", " proxy dst-port 81",
                  "high merge rule_set set", "Telegram proxy domain_suffix t.me"));
  EXPECT_EQ(listed(R"({"clashRulesUrls": [{}]})").at(6), "normal proxy rule_set unknown");
}

TEST_F(UserRulesTest, ThreadsLoseNoChange) {
  const size_t before = listed().size();
  {
    std::vector<std::jthread> threads;
    for (int port = 1; port <= 8; ++port) {
      threads.emplace_back([&, port] {
        EXPECT_TRUE(is_ok(rules.user_rule_add({"", "proxy", "DST-PORT", std::to_string(port)})));
      });
    }
  }
  EXPECT_EQ(listed().size(), before + 8);
}

}  // namespace
}  // namespace nimbo
