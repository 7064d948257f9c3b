#include "core/groups/group_members.h"

#include "base/json.h"
#include "support/assertions.h"
#include "support/http_server.h"

namespace nimbo {
namespace {

TEST(GroupMembers, TheMainGroupIsAnAliasOrElseTheFirstSelectorWithANode) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"A":{"type":"Selector","all":["n"]},"Proxy":{"type":"Selector"}})", "Proxy"},
      {R"({"PROXY":{"type":"URLTest"},"PROXY-UDP":{"type":"select"},"Z":{"type":"select"}})", "Z"},
      {R"({"A":{"type":"select","all":["DIRECT","B"]},"B":{"type":"select","all":["n"]}})", "B"},
      {R"({"GLOBAL":{"type":"Selector","all":["n"]}})", ""},
  };
  for (const auto& [proxies, group] : cases) {
    const Json snapshot{{"proxies", parse_json(proxies).value()}};
    EXPECT_EQ(find_main_group(snapshot).value_or(""), group) << proxies;
  }
}

TEST(GroupMembers, SpecialNamesAreNoNodes) {
  const std::string names[] = {"direct", "CUSTOM-EXIT-NODE", "PreProxy-a", "PREPROXY-IN",
                               "preproxy-a"};
  EXPECT_EQ(first_real_group_member(names), "preproxy-a");
  EXPECT_FALSE(is_hidden_group_member("Direct"));
  EXPECT_TRUE(is_hidden_group_member("REJECT"));
}

TEST(GroupMembers, AnyGroupNameIsOnePathSegment) {
  const HttpServer controller;
  for (const char* group : {"a b/c", ".."}) {
    EXPECT_EQ(outcome(select_node_in_group(controller.port(), group, "n")), "net_http_status[404]");
  }
  EXPECT_EQ(controller.requests().at(0).path, "/proxies/a%20b%2Fc");
  EXPECT_THAT(controller.requests().at(1).path, testing::AnyOf("/proxies/..", "/proxies/%2E%2E"));
}

}  // namespace
}  // namespace nimbo
