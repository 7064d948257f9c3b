#include "base/json_record.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(Json, SaysWhereButNeverWhat) {
  using namespace std::string_literals;
  EXPECT_EQ(outcome(parse_json("{\n \"password\": hunter2}")), "syntax error at line 2 column 14");
  EXPECT_EQ(parse_json(R"({"password": "hunt)").error().kind, JsonError::Kind::Eof);
  EXPECT_EQ(outcome(parse_json(std::string(100'000, '['))), "recursion limit exceeded");
  EXPECT_EQ(outcome(parse_json(std::string(128, '[') + std::string(128, ']'))),
            "recursion limit exceeded");
  EXPECT_TRUE(parse_json(std::string(127, '[') + std::string(127, ']')));
  for (const std::string& bad : {""s, "{} x"s, "{}\0x"s, "\"\xFF\""s, "1e999"s}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
}

TEST(Json, KeepsTheLastOfARepeatedKey) {
  constexpr std::string_view kText = R"({"b": [{"a": 1, "a": 2}], "a": null})";
  EXPECT_EQ(dump_json(parse_json(kText).value()), R"({"a":null,"b":[{"a":2}]})");
  EXPECT_EQ(dump_json(parse_ordered_json(kText).value()), R"({"b":[{"a":2}],"a":null})");
}

TEST(Json, RefusesWhatWouldPassItsLimitsAndPassesOverWhatNoneReads) {
  constexpr std::string_view kKept[] = {"proxies"};
  const JsonLimits limits{.max_values = 5, .max_object_members = 2, .kept_keys = kKept};
  const auto read = [&](std::string_view text) {
    const auto parsed = parse_json(text, limits);
    if (parsed) return dump_json(*parsed);
    return parsed.error().to_string() + (parsed.error().kind == JsonError::Kind::Limit ? "!" : "");
  };
  EXPECT_EQ(read(R"({"rules": [[1, 2, 3, {"a": 4, "b": 5, "c": 6}]], "proxies": [{"a": 1}, 2]})"),
            R"({"proxies":[{"a":1},2]})");
  EXPECT_EQ(read(R"({"proxies": [1, 2, 3, 4, 5]})"), "document too large!");
  EXPECT_EQ(read(R"({"proxies": [{"a": 1, "b": 2, "c": 3}]})"), "object with too many members!");
  EXPECT_EQ(read(R"({"proxies": [{"a": 1, "a": 2}]})"), R"({"proxies":[{"a":2}]})");
  EXPECT_EQ(read(R"([{"rules": 1, "b": 2}])"), R"([{"b":2,"rules":1}])");
  EXPECT_EQ(read(R"({"rules": [1)"), "unexpected end of input at line 1 column 12");
  EXPECT_EQ(read(R"({"rules": )" + std::string(200, '[')), "recursion limit exceeded");

  const JsonLimits short_text{.max_bytes = 2048};
  EXPECT_TRUE(parse_json("[" + std::string(2046, ' ') + "]", short_text));
  const auto over = parse_json("[" + std::string(2047, ' ') + "]", short_text);
  EXPECT_EQ(over.error().to_string(), "document over 2 KiB");
  EXPECT_EQ(over.error().kind, JsonError::Kind::Limit);
}

TEST(Json, WritesBadBytesAsReplacementCharacters) {
  EXPECT_EQ(dump_json(Json("香\xFF")), "\"香\uFFFD\"");
}

TEST(Json, CountsAnArrayAsParsingWould) {
  using namespace std::string_literals;
  const std::pair<std::string, std::optional<size_t>> kCases[] = {
      {"", std::nullopt},
      {"nodes", std::nullopt},
      {R"({"a": [1, 2]})", std::nullopt},
      {R"("[1, 2]")", std::nullopt},
      {"7", std::nullopt},
      {"[]", 0},
      {" [ ] ", 0},
      {"[null, true, 1, -1, 1.5, \"x\", {}, []]", 8},
      {R"([[1, 2, [3]], {"a": [4, 5], "b": {"c": 6}}, [[]]])", 3},
      {R"(["[", "]]", "\"],[", {"[": "]"}])", 4},
      {R"([{"a": 1, "a": 2}])", 1},
      {"[1, 2", std::nullopt},
      {"[1, 2,]", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"[1]\0[2]"s, std::nullopt},
      {"[\"\xFF\"]", std::nullopt},
      {"[1e999]", std::nullopt},
      {std::string(127, '[') + std::string(127, ']'), 1},
      {std::string(128, '[') + std::string(128, ']'), std::nullopt},
  };
  for (const auto& [text, expected] : kCases) {
    const JsonResult<Json> parsed = parse_json(text);
    const auto size = parsed && parsed->is_array() ? std::optional(parsed->size()) : std::nullopt;
    EXPECT_EQ(size, expected) << text;
    EXPECT_EQ(json_array_size(text), expected) << text;
  }
}

TEST(RecordReader, RefusesWhatTheLibraryWouldConvertAndAKnownKeyGivenTwice) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {R"({"port": 80, "tag_list": null, "other": 1})", "ok"},
      {R"({"port": 80.0})", "invalid value for field `port`"},
      {R"({"port": 70000})", "invalid value for field `port`"},
      {R"({"port": -1})", "invalid value for field `port`"},
      {R"({"port": 80, "tag_list": ["a", 1]})", "invalid value for field `tagList`"},
      {"{}", "missing field `port`"},
      {"[]", "expected an object, found array"},
      {R"({"port": 80, "other": 1, "other": 2, "names": {"a": "1", "a": "2"}})", "ok"},
      {R"({"port": 80, "port": 80})", "duplicate field `port`"},
      {R"({"port": 80, "tag_list": [], "tag_list": []})", "duplicate field `tagList`"},
      {R"({"port": 80, "tagList": [], "tag_list": []})", "duplicate field `tagList`"},
      {R"({"port": 80, "names": {"a": 1}, "names": {}})", "duplicate field `names`"},
  };
  for (const auto& [text, expected] : kCases) {
    const Json json = parse_json(text, RepeatedKeys::Refuse).value();
    uint16_t port = 0;
    std::optional<std::vector<std::string>> tags;
    std::map<std::string, std::string> names;
    EXPECT_EQ(outcome(RecordReader(json)
                          .required("port", port)
                          .optional({"tagList", "tag_list"}, tags)
                          .optional("names", names)
                          .finish()),
              expected)
        << text;
    if (!names.empty()) {
      EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "2"}}));
    }
  }
}

// A member kept as it came, such as a node's extra settings, is written out again later.
TEST(RecordReader, KeepsNoMarkOfARepeatInAValueTakenWhole) {
  const Json json =
      parse_json(R"({"extra": {"a": 1, "a": 2, "b": [{"c": 1, "c": 3}]}})", RepeatedKeys::Refuse)
          .value();
  Json extra;
  ASSERT_TRUE(RecordReader(json).optional("extra", extra).ok());
  EXPECT_EQ(dump_json(extra), R"({"a":2,"b":[{"c":3}]})");
}

}  // namespace
}  // namespace nimbo
