#include "resilience/doh_txt.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(DohTxt, ARecordIsItsStringsJoinedAndUnescaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("https://a.example/app.json")", "https://a.example/app.json"},
      {R"("abc" "def")", "abcdef"},
      {R"( "a\"b\\c" )", R"(a"b\c)"},
      {R"("a\059b\0")", "a;b0"},
      {R"("one string" )", "one string"},
      {"https://unquoted.example/", "https://unquoted.example/"},
      {R"("")", ""},
  };
  for (const auto& [data, text] : cases) EXPECT_EQ(txt_record_text(data), text) << data;
}

}  // namespace
}  // namespace nimbo
