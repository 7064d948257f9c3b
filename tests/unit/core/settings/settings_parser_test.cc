#include "core/settings/settings_parser.h"

#include "base/scope_exit.h"
#include "panel/ui_locale.h"
#include "support/assertions.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;
using testing::Pair;
using testing::SizeIs;

/// The smallest accepted document, with these members besides.
AppSettings parse_with(std::string_view members) {
  return parse_app_settings(fmt::format(R"({{"apiSettings":{{"urls":[]}},{}}})", members)).value();
}

TEST(SettingsParser, OnlyTheGateRefusesAndItSaysWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {" \u3000", "空字符串 seed"},
      {"{oops", "顶层 JSON 解析失败"},
      {"null", "空对象 seed"},
      {"[1,2]", "keys=None"},
      {R"({"b":1,"a":2})", R"(keys=Some(["a", "b"]))"},
      {R"({"apiSettings":[]})", "apiSettings.urls 缺失或非数组"},
      {R"({"apiSettings":{"urls":{}}})", "apiSettings.urls 缺失或非数组"},
  };
  for (const auto& [document, reason] : cases) {
    const LogCapture log;
    EXPECT_FALSE(parse_app_settings(document)) << document;
    EXPECT_TRUE(log.contains(reason)) << log.text();
  }
}

TEST(SettingsParser, MalformedSectionsTakeTheirDefaults) {
  const AppSettings settings = parse_with(R"("panelType":1, "delayTest":"x", "features":[],
      "dns":{"proxyDnsDomesticFirst":true,"nameservers":[""]}, "customerService":"x",
      "updateInfo":3, "i18n":{"supportedLocales":["de"]}, "siteIdentifier":" ",
      "userSubscription":{"maxCount":-1}, "clashRulesUrls":1, "clashRulesUrl":[{"url":"u"}])");
  EXPECT_EQ(settings.panel_type, "ostrel");
  EXPECT_EQ(settings.api_settings.subscription_prefix, "/sub");
  EXPECT_TRUE(settings.delay_test.enabled && settings.features.show_node_rate);
  EXPECT_THAT(settings.delay_test.method.test_url, testing::EndsWith("/generate_204"));
  EXPECT_FALSE(settings.dns || settings.customer_service || settings.update_info ||
               settings.site_identifier);
  EXPECT_THAT(settings.i18n.supported_locales, SizeIs(9));
  EXPECT_EQ(settings.user_subscription.max_count, 5);
  EXPECT_THAT(settings.clash_rules_urls, IsEmpty());
}

TEST(SettingsParser, ThePanelIsTheFirstAddressThatIsNoSubscription) {
  const auto both = parse_app_settings(
      R"({"apiSettings":{"urls":["x",{"url":""},{"url":"a","isSubscription":true},{"url":"b"}]}})");
  EXPECT_THAT(both->api_settings.urls, SizeIs(2));
  EXPECT_EQ(both->panel_url, "b");
  EXPECT_THAT(both->api_subscription_urls, ElementsAre("a"));

  const auto one =
      parse_app_settings(R"({"apiSettings":{"urls":[{"url":"a","isSubscription":true}]}})");
  EXPECT_EQ(one->panel_url, "a");
}

TEST(SettingsParser, ReadsNumbersByTheRuleOfEachKey) {
  const std::pair<const char*, uint32_t> counts[] = {
      {R"(" +30 ")", 30}, {R"("30x")", 0}, {"4294967301", 5},
      {"7.9", 7},         {"-3", 0},       {"1e30", 4294967295},
  };
  for (const auto& [text, count] : counts) {
    const auto members = fmt::format(R"("extraSubscriptions":{{"maxNodesPerSource":{}}})", text);
    EXPECT_EQ(parse_with(members).extra_subscriptions.max_nodes_per_source, count) << text;
  }
  const std::pair<const char*, std::optional<uint32_t>> percents[] = {
      {"150", 100}, {"-5", 0}, {"12", 12}, {"12.5", {}}};
  for (const auto& [text, percent] : percents) {
    const auto members = fmt::format(R"("delayTest":{{"delayReductionPercent":{}}})", text);
    EXPECT_EQ(parse_with(members).delay_test.delay_reduction_percent, percent) << text;
  }
}

TEST(SettingsParser, ReadsWhatSteersTheRouter) {
  const AppSettings settings = parse_with(R"(
      "delayTest":{"enabled":null,"autoTest":false,"method":{"type":"PING"}},
      "subscriptionParams":"a=1& b=2 &c", "engine":" Mihomo ",
      "customHeaders":[{"key":"A","value":"1"},{"key":"B","scope":"All"},{"value":"x"},
                       {"key":"C","scope":"subscription"}],
      "extraSubscriptions":{"conflictStrategy":"KEEPEXTRA","nameBlocklist":["ÉX",1],
        "planIds":[3,"7"," 8 ",0,-2,"x",1.5],
        "sources":[{"id":"no address"},{"url":"u","headers":{"Z":"1"," ":"2","B":3}}]},
      "preProxy":{"enabled":"TRUE","forced":1.0,"nodes":[{"b":1, "a":2},"x"]},
      "clashRulesUrl":[{"url":"r","mode":" Replace ","priority":"urgent"}])");

  EXPECT_TRUE(settings.delay_test.enabled);
  EXPECT_FALSE(settings.delay_test.auto_test);
  EXPECT_THAT(settings.delay_test.method, FieldsAre(DelayTestMethodType::Ping, ""));
  EXPECT_THAT(settings.subscription_params, ElementsAre("a=1", "b=2"));
  EXPECT_EQ(settings.engine, "mihomo");
  EXPECT_EQ(subscription_headers(settings.custom_headers), (HttpHeaders{{"A", "1"}, {"C", ""}}));

  const ExtraSubscriptionsConfig& extra = settings.extra_subscriptions;
  EXPECT_EQ(extra.conflict_strategy, "keepExtra");
  EXPECT_THAT(extra.name_blocklist, ElementsAre("éx"));
  EXPECT_THAT(extra.plan_ids, ElementsAre(3, 7, 8));
  ASSERT_THAT(extra.sources, SizeIs(1));
  EXPECT_THAT(extra.sources[0].headers, ElementsAre(FieldsAre("Z", "1", "subscription")));

  EXPECT_THAT(settings.pre_proxy, FieldsAre(true, false, ElementsAre(R"({"a":2,"b":1})")));
  EXPECT_THAT(settings.clash_rules_urls, ElementsAre(FieldsAre("r", "", "replace", "high")));
}

TEST(SettingsParser, InterfaceSectionsLeanOnEachOther) {
  const AppSettings settings = parse_with(R"(
      "telegram":{"binding":false,"channelUrl":"c"}, "socialMedia":[{"name":"no address"}],
      "features":{"shop":{"resetTraffic":{"mode":"Always","threshold":0}}},
      "inviteUrls":[{"url":"a","path":"/p"},{"url":"b","registerPath":1,"path":"/p"}])");
  EXPECT_FALSE(settings.features.telegram_binding);
  EXPECT_THAT(settings.social_media, ElementsAre(FieldsAre("Telegram", "c", "telegram", "")));
  EXPECT_THAT(settings.features.shop.reset_traffic, FieldsAre("threshold", 1));
  EXPECT_THAT(settings.invite_urls, ElementsAre(FieldsAre("a", "", "/p", "code"),
                                                FieldsAre("b", "", "/#/register", "code")));
  EXPECT_FALSE(parse_with(R"("features":{"shop":false})").features.shop.enable);
}

TEST(SettingsParser, ChoosesTextsByTheInterfaceLanguage) {
  const ScopeExit reset([] { set_ui_locale(""); });
  const std::pair<const char*, const char*> cases[] = {
      {"", "简"}, {"ja", "日"}, {"zh_TW", "E"}, {"ko", "E"}};
  for (const auto& [locale, name] : cases) {
    set_ui_locale(locale);
    const AppSettings settings = parse_with(
        R"("officialWebsites":[{"url":"u","name":{"zh_CN":"简","en":"E","ja":"日","ko":" "}}])");
    EXPECT_EQ(settings.official_websites.at(0).name, name) << locale;
  }
}

TEST(SettingsParser, ASubConfigurationMayOnlyNameItsSource) {
  const AppSettings settings = parse_with(R"("quickLinks":"q",
      "updateInfo":{"latestVersion":"9","source":{"dns":"d","encrypted":true}},
      "campusNetwork":{"url":"c","encrypted":"true"}, "sspanelMetronConfig":{"dns":"s"})");
  EXPECT_EQ(settings.quick_links.source, RemoteSource{.url = "q"});
  EXPECT_EQ(settings.update_info->source, (RemoteSource{.dns = "d", .encrypted = true}));
  EXPECT_EQ(settings.update_info->latest_version, "");
  EXPECT_EQ(settings.campus_network->source, RemoteSource{.url = "c"});
  EXPECT_EQ(settings.sspanel_metron_config->source, RemoteSource{.dns = "s"});
}

TEST(SettingsParser, ReadsSubConfigurationsThatAreWrittenOut) {
  const AppSettings settings = parse_with(R"("quickLinks":[{"iconDark":"i"},{"name":"n"}],
      "updateInfo":{"latestVersion":"9","autoPopup":"no",
                    "downloads":{"a":{"url":" u "},"b":" ","c":"v"}},
      "campusNetwork":[{"domain":" h ","ips":["1"," 1 "],"ip":"2"},
                       {"domain":"x","targets":"1","ips":["1"]}],
      "sspanelMetronConfig":{"url":"no source","register":{"emailSuffix":[" @@A.b ","a.b","@"]},
        "paymentMethods":[{"type":"t","name":" "}], "subscription":{"domain":"d","path":"/p"},
        "shop":[{"classId":"3","description":{"i18n":{"en":1}},"periods":[{"price":10}]}]})");
  EXPECT_THAT(settings.quick_links.items, SizeIs(1));
  EXPECT_TRUE(settings.update_info->auto_popup);
  EXPECT_THAT(settings.update_info->downloads, ElementsAre(Pair("a", "u"), Pair("c", "v")));
  EXPECT_THAT(settings.campus_network->mappings,
              ElementsAre(FieldsAre("h", ElementsAre("1", "2"))));

  const SSPanelMetronSettings& sspanel = settings.sspanel_metron_config.value();
  EXPECT_FALSE(sspanel.source.usable());
  EXPECT_THAT(*sspanel.registration->email_suffix, ElementsAre("a.b"));
  EXPECT_THAT(sspanel.payment_methods, ElementsAre(FieldsAre("t", "t")));
  EXPECT_THAT(sspanel.subscription->sources, ElementsAre(FieldsAre("d", "/p", "")));
  EXPECT_EQ(sspanel.shop.at(0).class_id, 0);
  EXPECT_FALSE(sspanel.shop.at(0).description);
  EXPECT_EQ(sspanel.shop.at(0).periods.at(0).price, 10);
}

TEST(LogPreview, NoCutLetsASecretThrough) {
  const std::string text =
      R"({"password":"QQQQQQQQ","key":"QQQQQQQQ","url":"https://a.example.com/s/QQQQ","name":"x"})";
  for (size_t limit = 0; limit <= text.size(); ++limit) {
    EXPECT_FALSE(log_preview(text, limit).contains('Q')) << limit;
  }
  EXPECT_EQ(log_preview("ab香港", 4), "ab...<+6b>");
}

}  // namespace
}  // namespace nimbo
