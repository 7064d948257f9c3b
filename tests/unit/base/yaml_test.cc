#include "base/yaml.h"

#include "base/json.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string as_json(std::string_view yaml) {
  const auto tree = parse_yaml(yaml);
  return tree ? dump_json(yaml_to_ordered_json(*tree)) : tree.error();
}

TEST(Yaml, TypesPlainScalarsOnly) {
  EXPECT_EQ(as_json("[1, -2, 1.5, 1e3, true, FALSE, ~, null, '1', \"true\", !!str 2, !<str> 3]"),
            R"([1,-2,1.5,1000.0,true,false,null,null,"1","true","2","3"])");
  EXPECT_EQ(as_json("[0123, nan, inf, 1e999, off, 1.2.3, 2001:db8::1, '']"),
            R"(["0123","nan","inf","1e999","off","1.2.3","2001:db8::1",""])");
  EXPECT_EQ(as_json("# only a comment"), "null");
}

TEST(Yaml, KeepsAScalarsTextAndChainsLookUps) {
  const YamlNode root = parse_yaml("\uFEFFa:\r\n  b: 1e3\r\n  c: '7'\r\n").value();
  EXPECT_EQ(root["a"]["b"].text(), "1e3");
  EXPECT_EQ(root["a"]["b"].as_string(), std::nullopt);
  EXPECT_EQ(root["a"]["c"].as_integer(), std::nullopt);
  EXPECT_TRUE(root["a"]["b"]["deeper"]["still"].is_null());
}

TEST(Yaml, ResolvesAliasesMergeKeysAndRepeatedKeys) {
  EXPECT_EQ(as_json("{z: 1, a: 2, z: 3}"), R"({"z":3,"a":2})");
  // A long mapping is indexed rather than searched.
  std::string yaml = "{", json = "{";
  for (int key = 0; key < 20; ++key) {
    yaml += fmt::format("k{}: {}, ", key, key);
    json += fmt::format(R"("k{}":{},)", key, key == 3 ? 30 : key);
  }
  EXPECT_EQ(as_json(yaml + "k3: 30}"), json.substr(0, json.size() - 1) + "}");
  EXPECT_EQ(as_json("[&a {x: 1, y: 1}, &b {y: 2, z: 2}, {<<: [*a, *b], x: 3}, {'<<': *b}]"),
            R"([{"x":1,"y":1},{"y":2,"z":2},{"x":3,"y":1,"z":2},{"<<":{"y":2,"z":2}}])");
}

TEST(Yaml, RefusesHostileDocuments) {
  std::string bomb = "a0: &a0 [x]\n";
  std::string tower = bomb;
  for (int i = 1; i < 200; ++i) {
    bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}]\n", i, i - 1);
    tower += fmt::format("a{0}: &a{0} [*a{1}]\n", i, i - 1);
  }
  EXPECT_THAT(as_json(bomb), HasSubstr("too large"));
  EXPECT_THAT(as_json(tower), HasSubstr("nested too deeply"));
  EXPECT_THAT(as_json(std::string(100'000, '[')), HasSubstr("nested too deeply"));
  EXPECT_THAT(as_json("&self [*self]"), HasSubstr("unknown anchor"));
  EXPECT_THAT(as_json("a: \xFF"), HasSubstr("at byte 3"));
  EXPECT_THAT(as_json("a: 1\nb: 'secret"), AllOf(HasSubstr("line 2"), Not(HasSubstr("secret"))));
}

TEST(Yaml, CountsAliasesAndMergesAgainstItsLimits) {
  const auto read = [](std::string_view yaml, const YamlLimits& limits) {
    const auto tree = parse_yaml(yaml, limits);
    return tree ? dump_json(yaml_to_ordered_json(*tree)) : tree.error();
  };
  // A value weighs 40 and a scalar its text besides; an alias weighs what it names.
  const YamlLimits light{.max_weight = 500};
  EXPECT_EQ(read("a: &a {b: 1}\nd: {<<: *a}", light), R"({"a":{"b":1},"d":{"b":1}})");
  EXPECT_THAT(read("a: &a {b: 1}\nc: [*a, *a]\n", light), HasSubstr("too large at line 2"));

  const YamlLimits narrow{.max_mapping_members = 3};
  EXPECT_EQ(read("a: &a {b: 1, c: 2}\nd: {<<: *a, e: 3}", narrow),
            R"({"a":{"b":1,"c":2},"d":{"e":3,"b":1,"c":2}})");
  EXPECT_THAT(read("a: &a {b: 1, c: 2}\nd: {<<: *a, e: 3, f: 4}", narrow),
              HasSubstr("too many members at line 2"));
  EXPECT_TRUE(is_over_yaml_limits(read("{a: 1, b: 2, c: 3, d: 4}", narrow)));
  EXPECT_FALSE(is_over_yaml_limits(read("[[", narrow)));
}

TEST(Yaml, PassesOverTheMembersThatNoneReads) {
  constexpr std::string_view kept[] = {"proxies"};
  const auto read = [&](std::string_view yaml) {
    const auto tree = parse_yaml(yaml, {.kept_keys = kept});
    return tree ? dump_json(yaml_to_ordered_json(*tree)) : tree.error();
  };
  EXPECT_EQ(read("base: &base {type: ss}\nrules: [r, *base, {deep: [1]}]\nproxies: [{<<: *base, "
                 "name: A}]\n"),
            R"({"proxies":[{"name":"A","type":"ss"}]})");
  EXPECT_EQ(read("rules: [r]\n<<: {proxies: [B]}\n"), R"({"proxies":["B"]})");
  EXPECT_EQ(read("[1, {rules: 2}]"), R"([1,{"rules":2}])");
  // What is passed over must still be sound YAML.
  EXPECT_THAT(read("rules: [*nowhere]\nproxies: []"), HasSubstr("unknown anchor"));
  EXPECT_THAT(read("rules: " + std::string(100'000, '[')), HasSubstr("nested too deeply"));
  EXPECT_THAT(read("rules: \xFF\nproxies: []"), HasSubstr("at byte 7"));
  EXPECT_THAT(read("rules: 'x\nproxies: []"), HasSubstr("line 2"));
}

TEST(Yaml, CarriesJsonUnchanged) {
  const Json value = parse_json(R"({"a":[1,2.5,"3",true,"true",null,""],"b":{}})").value();
  EXPECT_EQ(yaml_to_json(yaml_from_json(value)), value);
}

}  // namespace
}  // namespace nimbo
