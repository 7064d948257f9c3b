#include "base/json_record.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(Json, SaysWhereButNeverWhat) {
  using namespace std::string_literals;
  EXPECT_EQ(outcome(parse_json("{\n \"password\": hunter2}")), "syntax error at line 2 column 14");
  EXPECT_EQ(parse_json(R"({"password": "hunt)").error().kind, JsonError::Kind::Eof);
  EXPECT_EQ(outcome(parse_json(std::string(100'000, '['))), "recursion limit exceeded");
  for (const std::string& bad : {""s, "{} x"s, "{}\0x"s, "\"\xFF\""s, "1e999"s}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
}

TEST(Json, RefusesARepeatedKeyOnlyWhenAsked) {
  constexpr std::string_view kText = R"({"b": [{"a": 1, "a": 2}], "a": null})";
  EXPECT_EQ(dump_json(parse_json(kText).value()), R"({"a":null,"b":[{"a":2}]})");
  EXPECT_EQ(dump_json(parse_ordered_json(kText).value()), R"({"b":[{"a":2}],"a":null})");
  EXPECT_EQ(outcome(parse_json(kText, RepeatedKeys::Refuse)), "duplicate field");
}

TEST(Json, WritesBadBytesAsReplacementCharacters) {
  EXPECT_EQ(dump_json(Json("香\xFF")), "\"香\uFFFD\"");
}

TEST(RecordReader, RefusesWhatTheLibraryWouldConvert) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {R"({"port": 80, "tag_list": null, "other": 1})", "ok"},
      {R"({"port": 80.0})", "invalid value for field `port`"},
      {R"({"port": 70000})", "invalid value for field `port`"},
      {R"({"port": -1})", "invalid value for field `port`"},
      {R"({"port": 80, "tag_list": ["a", 1]})", "invalid value for field `tagList`"},
      {"{}", "missing field `port`"},
      {"[]", "expected an object, found array"},
  };
  for (const auto& [text, expected] : kCases) {
    const Json json = parse_json(text).value();
    uint16_t port = 0;
    std::optional<std::vector<std::string>> tags;
    EXPECT_EQ(outcome(RecordReader(json)
                          .required("port", port)
                          .optional({"tagList", "tag_list"}, tags)
                          .finish()),
              expected);
  }
}

}  // namespace
}  // namespace nimbo
