#include "openwrt/commands/envelope.h"

#include "support/assertions.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

TEST(Envelope, HasTheShapesThatTheWebInterfaceReads) {
  const std::pair<Json, std::string_view> cases[] = {
      {ok_envelope(nullptr), R"({"data":null,"ok":true})"},
      {error_value("文字\xFF"), R"({"error":"文字�","ok":false})"},
      {error_envelope("k"), R"({"error":"k","error_code":"k","error_params":[],"ok":false})"},
      {error_envelope("k", {"a|", "b"}),
       R"({"error":"k[a||b]","error_code":"k","error_params":["a|","b"],"ok":false})"},
      {core_error_envelope({"k", {"a"}, ""}),
       R"({"error":"","error_code":"k","error_params":["a"],"error_raw":"","ok":false})"},
  };
  for (const auto& [envelope, text] : cases) EXPECT_EQ(dump_json(envelope), text);
}

TEST(Envelope, TheCauseOfAFailureGoesOnlyToTheLog) {
  const LogCapture log;
  EXPECT_EQ(log_failure_envelope("mode", "luci_save_failed", "disk full"),
            error_envelope("luci_save_failed"));
  EXPECT_TRUE(log.contains("[openwrt] 操作失败 op=mode code=luci_save_failed error=disk full"));
}

}  // namespace
}  // namespace nimbo
