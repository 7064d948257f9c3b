#include "panel/session.h"

#include "base/json.h"
#include "support/assertions.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

TEST(PanelType, ReadsWhatPeopleType) {
  const std::pair<const char*, std::optional<PanelType>> kCases[] = {
      {"XBoard", PanelType::XBoard},
      {"v2board xiao", PanelType::V2BoardXiao},
      {"V2-Board", PanelType::V2Board},
      {"\u3000ostrel\n", PanelType::Ostrel},
      {"SSPanel", PanelType::SSPanelMetron},
      {"ss-panel_metron", PanelType::SSPanelMetron},
      {" PPanel ", PanelType::PPanel},
      {"", std::nullopt},
      {"v2", std::nullopt},
  };
  for (const auto& [text, type] : kCases) {
    EXPECT_EQ(parse_panel_type(text), type) << text;
    EXPECT_TRUE(!type || parse_panel_type(panel_type_to_string(*type)) == type) << text;
  }
}

TEST(Session, IsReadInAnyOrderAndWrittenInOne) {
  const auto session = parse_session(
      R"( {"panel_url":"https://p","panel_type":"PPanel","x":[1],"token":"t","x":0} )");

  ASSERT_TRUE(is_ok(session));
  EXPECT_EQ(write_session(*session),
            R"({"token":"t","panel_url":"https://p","panel_type":"PPanel","api_prefix":null})");
}

TEST(Session, ABadOneIsRefusedAndItsTokenIsNotLogged) {
  const LogCapture log;
  for (const char* text : {
           "",
           "hush",
           R"(["hush","u","XBoard"])",
           R"({"token":"hush)",
           R"({"token":"hush","panel_url":"u"})",
           R"({"token":"hush","panel_url":"u","panel_type":"v2board"})",
           R"({"token":"hush","panel_url":1,"panel_type":"XBoard"})",
           R"({"token":"hush","panel_url":"u","panel_type":"XBoard","api_prefix":1})",
           R"({"token":"hush","token":"hush","panel_url":"u","panel_type":"XBoard"})",
           R"({"token":"hush","panel_url":"u","panel_type":"XBoard"} {})",
       }) {
    EXPECT_EQ(outcome(parse_session(text)), "config_session_parse_failed") << text;
  }
  EXPECT_TRUE(log.contains("Session 解析失败"));
  EXPECT_FALSE(log.contains("hush"));
}

TEST(Session, TheOwnerFingerprintIsAStoredFormat) {
  // printf token:abc | sha256sum
  EXPECT_EQ(token_owner_fingerprint(" abc\n"), "fdf0a89c4b86c3e6");
}

TEST(Session, AnSSPanelIsRecognisedByAnyOfItsNames) {
  EXPECT_TRUE(session_is_sspanel(Json{{"panel_type", "sspanel"}}));
  EXPECT_FALSE(session_is_sspanel(Json{{"panel_type", "PPanel"}}));
  EXPECT_FALSE(session_is_sspanel(Json()));
}

}  // namespace
}  // namespace nimbo
