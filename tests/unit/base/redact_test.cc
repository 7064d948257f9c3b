#include "base/redact.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

struct Case {
  std::string_view text;
  std::string_view masked;
};

TEST(Redact, Urls) {
  constexpr Case kCases[] = {
      {"https://a.test/link/SECRET?clash=1", "https://a.test/link/<redacted>?clash=1"},
      {"https://a.test/sub/sub/SECRET", "https://a.test/sub/<redacted>/<redacted>"},
      {"https://a.test/subscribe?Token=SECRET&flag=x",
       "https://a.test/subscribe?Token=<redacted>&flag=x"},
      {"http://user:p@ss@a.test/x@y", "http://<redacted>@a.test/x@y"},
      {"uid=1; key=SECRET; monkey=2", "uid=1; key=<redacted>; monkey=2"},
  };
  for (const auto& [text, masked] : kCases) EXPECT_EQ(redact_url(text), masked);
}

TEST(Redact, EverythingButTheHost) {
  constexpr Case kCases[] = {
      {"https://u:p@a.test:8443/s/SECRET", "https://a.test:8443/<redacted>"},
      {"https://a.test?SECRET", "https://a.test/<redacted>"},
      {"https://a.test", "https://a.test"},
      {"https://SECRET.a.test/", "https://<redacted>.a.test/"},
      {"https://SECRET.a.test/?flag=1", "https://<redacted>.a.test/<redacted>"},
      {"https://SECRET0123456789abcdef.a.test", "https://<redacted>.a.test"},
      {"https://sub.a.test/s/SECRET", "https://sub.a.test/<redacted>"},
      {"http://192.0.2.1:80/", "http://192.0.2.1:80/"},
      {"a.test/SECRET?next=http://b.test", "<redacted>"},
  };
  for (const auto& [text, masked] : kCases) EXPECT_EQ(redact_url_path(text), masked);
}

TEST(Redact, KeysAndValues) {
  constexpr Case kCases[] = {
      {R"({"token":"a\"b","name":"x","phone": 138,"auth":{"k":"}"},"z":1})",
       R"({"token":"<redacted>","name":"x","phone": <redacted>,"auth":<redacted>,"z":1})"},
      {R"({"body":"{\"token\":\"SECRET\"}"})", R"({"body":"{\"token\":\"<redacted>\"}"})"},
      {R"({"Password":"cut o)", R"({"Password":"<redacted>)"},
      {"password: a, b\nmonkey: 1\nuuid: 'c'",
       "password: <redacted>\nmonkey: 1\nuuid: '<redacted>'"},
  };
  for (const auto& [text, masked] : kCases) EXPECT_EQ(redact_key_values(text), masked);
}

TEST(Redact, FreeText) {
  EXPECT_EQ(redact_text("someone@a.test 无法打开 https://a.test/sub/SECRET (@ 3 s)"),
            "som***@a.test 无法打开 https://a.test/sub/<redacted> (@ 3 s)");
  EXPECT_EQ(mask_email(" 张三丰丰@a.test "), "张三丰***@a.test");
  EXPECT_EQ(mask_email("@a.test"), "***");
}

}  // namespace
}  // namespace nimbo
