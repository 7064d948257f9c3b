#include "panel/sspanel_config.h"

#include "panel/panel_settings.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(SSPanelConfig, IsAcceptedOnlyWhenEveryRecordHasItsForm) {
  const std::pair<const char*, bool> kCases[] = {
      {"{}", true},
      {"[null]", true},
      {R"({"register":null,"shop":null,"other":1,"other":2})", true},
      {R"({"shop":[{"classId":3,"name":"n","description":{"format":"","i18n":{"en":"a","en":"b"}}}]})",
       true},
      {R"({"register":[],"paymentMethods":[{"type":"t","name":"n","x":1}]})", true},
      {R"({"shop":[[3,"Pro",["md"],[["month",10,5]]]]})", true},
      {"[]", false},
      {"{} {}", false},
      {"[null,null,null,null]", false},
      {R"({"shop":[],"shop":[]})", false},
      {R"({"shop":[{"classId":3,"name":"n","name":"n"}]})", false},
      {R"({"shop":[[3]]})", false},
      {R"({"shop":[{"classId":3}]})", false},
      {R"({"shop":[{"classId":"3","name":"n"}]})", false},
      {R"({"shop":[{"classId":3.0,"name":"n"}]})", false},
      {R"({"shop":[{"classId":3,"name":"n","periods":null}]})", false},
      {R"({"shop":[{"classId":3,"name":"n","description":{"format":"","i18n":{"en":1}}}]})", false},
      {R"({"register":{"emailVerify":null}})", false},
      {R"({"register":7})", false},
  };
  for (const auto& [text, accepted] : kCases) {
    EXPECT_EQ(parse_sspanel_metron_config(text).has_value(), accepted) << text;
  }
}

TEST(SSPanelConfig, ARejectedTextLeavesThePreviousOneInForce) {
  PanelSettings settings;
  ASSERT_TRUE(is_ok(settings.set_sspanel_metron_config(
      R"({"shop":[{"classId":3,"name":"Pro","periods":[{"cycle":"m","price":10,"shopId":5}]}]})")));

  EXPECT_EQ(outcome(settings.set_sspanel_metron_config(R"({"shop":1})")), "config_parse_failed");

  const SSPanelShopConfig plan = settings.sspanel_config().value().shop.value().at(0);
  EXPECT_EQ(plan.name, "Pro");
  EXPECT_EQ(plan.periods.at(0).price, 10.0);
}

}  // namespace
}  // namespace nimbo
