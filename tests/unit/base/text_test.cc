#include "base/text.h"

#include "base/debug_form.h"
#include "base/path.h"
#include "base/utf8.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(Text, TrimsUnicodeWhiteSpaceAndKeepsBadBytes) {
  EXPECT_EQ(trim("\u3000\t 香港 01\u00A0\r\n"), "香港 01");
  EXPECT_EQ(trim(" \u2003 "), "");
  EXPECT_EQ(trim(" a\x85"), "a\x85");
  EXPECT_EQ(trim("a \x80"), "a \x80");
  EXPECT_EQ(trim("…"), "…");
}

TEST(Text, Splits) {
  EXPECT_THAT(split("a,,b,", ','), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(split("a，b", "，"), ElementsAre("a", "b"));
  EXPECT_THAT(split_lines("a\r\n\nb\n"), ElementsAre("a", "", "b"));
  EXPECT_THAT(split_lines(""), IsEmpty());
  EXPECT_THAT(split_whitespace(" 一\u3000二 \t三"), ElementsAre("一", "二", "三"));
  EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
}

TEST(Text, LowerCasesWithoutALocale) {
  EXPECT_EQ(to_lower("ÀÞ×ĲŸ MẬT KHẨU ĐƯƠ ΣΆ ЁЯ ＡＺ 香港"), "àþ×ĳÿ mật khẩu đươ σά ёя ａｚ 香港");
}

TEST(Text, ReadsNumbersWhole) {
  EXPECT_EQ(parse_integer<uint16_t>("+53"), 53);
  EXPECT_EQ(parse_integer<int>("-7"), -7);
  for (const char* bad : {"", "+", "++1", "+-1", "-1", "65536", " 1", "1 ", "80a", "0x1"}) {
    EXPECT_EQ(parse_integer<uint16_t>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_digits<uint16_t>("+53"), std::nullopt);
  EXPECT_EQ(parse_double("+1.5e3"), 1500);
  EXPECT_EQ(parse_double("0x10"), std::nullopt);
}

TEST(Utf8, ReplacesEachBadSequenceOnce) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"a香🇭🇰", "a香🇭🇰"},
      {"\xE9\xA6", "\uFFFD"},                            // cut off
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past the last code point
  };
  for (const auto& [bytes, text] : kCases) {
    EXPECT_EQ(to_utf8_lossy(bytes), text);
    EXPECT_EQ(is_utf8(bytes), bytes == text);
  }
}

TEST(Utf8, NeverSplitsACharacter) {
  EXPECT_EQ(truncate_at_char_boundary("a香港", 6), "a香");
  EXPECT_EQ(truncate_at_char_boundary("香", 2), "");
  EXPECT_EQ(take_chars("香港a", 2), "香港");
  EXPECT_EQ(encode_utf8(decode_utf8("aé香🙂")), "aé香🙂");
}

TEST(DebugForm, Nests) {
  const std::vector<std::pair<int, std::vector<int>>> owners = {{7890, {1234}}};
  EXPECT_EQ(debug_form(owners), "[(7890, [1234])]");
  EXPECT_EQ(debug_form(std::optional<std::string>("a\"\n\x01")), R"(Some("a\"\n\u{1}"))");
  EXPECT_EQ(debug_form(std::optional<int>()), "None");
}

TEST(Path, IgnoresTrailingSlashes) {
  const std::string_view kCases[][3] = {
      {"/x/mihomo/", "/x", "mihomo"}, {"/x", "/", "x"}, {"x", "", "x"}, {"a//b", "a", "b"}};
  for (const auto& [path, parent, name] : kCases) {
    EXPECT_EQ(parent_path(path), parent);
    EXPECT_EQ(file_name(path), name);
  }
}

}  // namespace
}  // namespace nimbo
