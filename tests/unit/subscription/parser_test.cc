#include "subscription/parser.h"

#include "base/encoding.h"
#include "base/text.h"
#include "subscription/caps.h"
#include "support/assertions.h"
#include "support/log_capture.h"

namespace nimbo {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

/// The nodes' names between bars, or the error.
std::string names_in(std::string_view document) {
  const auto nodes = SubscriptionParser::parse(document);
  if (!nodes) return outcome(nodes);
  std::vector<std::string> names;
  for (const StandardNode& node : *nodes) names.push_back(node.name);
  return join(names, "|");
}

std::string repeated(std::string_view text, int times) {
  return join(std::vector(times, text), "");
}

TEST(SubscriptionParser, RecognisesEachWrapping) {
  const std::string links = "trojan://p@a.example:1#A???~~~\r\n\r\n trojan://p@b.example:2\r\n";
  const std::string wrapped = base64_encode(links);
  for (const std::string& document : {
           "\uFEFF# a comment\n" + links,
           wrapped.substr(0, 30) + "\r\n" + wrapped.substr(30) + "\n",
           base64_encode("\uFEFF" + links, {.url_safe = true, .padding = Base64Padding::Absent}),
           std::string("\uFEFFshared: &shared\r\n  type: trojan\r\n  password: p\r\n  port: 2\r\n"
                       "proxies:\r\n- <<: *shared\r\n  name: A???~~~\r\n  server: a.example\r\n"
                       "- {<<: *shared, server: b.example}\r\n"),
           std::string(R"({"proxies":[
               {"type":"anytls","password":1,"server":"a","port":1,"name":"A???~~~"},
               {"type":"anytls","password":1,"server":"b.example","port":"2"}]})"),
           std::string(R"([{"server":"a","server_port":1,"method":"rc4","remarks":"A???~~~"},
                           {"server":"b.example","server_port":2,"method":"rc4"}])"),
       }) {
    EXPECT_EQ(names_in(document), "A???~~~|b.example:2") << document;
  }
  EXPECT_EQ(names_in("{proxies: [{type: hysteria2, server: a, ports: 7-9}]}"), "a:7");
  EXPECT_EQ(names_in("port: 7890\nproxies:\n"), "");
}

TEST(SubscriptionParser, SkipsEachBadEntryWithOneLineAndNoCredential) {
  const std::pair<std::string, size_t> kCases[] = {
      {"secret\n"
       "snell://secret@a:1\n"
       "trojan://secret@a:65536\n"
       "trojan://secret@:1\n"
       "trojan://secret%FF@a:1\n"
       "trojan://secret@a\xFF:1\n"
       "vless://secret@a:1?type=xhttp\n"
       "vless://secret@a:1?type=tcp&headerType=http\n"
       "vmess://secret\n"
       "ssr://c2VjcmV0\n"
       "trojan://p@a:1#good",
       10},
      {"proxies: [secret, {type: snell, psk: secret}, {type: vmess, server: a, port: 1},"
       " {type: trojan, password: secret, server: a, port: -1},"
       " {type: trojan, password: p, server: a, port: 1, name: good}]",
       4},
      {R"({"outbounds":[{"type":"selector"},{"type":"urltest"},{"type":"direct"},{"type":"block"},
          {"type":"dns"},{"type":"ssh","password":"secret"},
          {"type":"anytls","password":"p","server":"a","server_port":1,"tag":"good"}]})",
       1},
  };
  for (const auto& [document, skipped] : kCases) {
    const LogCapture log;
    EXPECT_EQ(names_in(document), "good");
    EXPECT_EQ(split(log.text(), "跳过条目").size() - 1, skipped) << log.text();
    EXPECT_THAT(log.text(), Not(HasSubstr("secret")));
  }
}

TEST(SubscriptionParser, RefusesWhatIsNoSubscription) {
  for (const char* document : {"", " \n", "token expired", "aGVsbG8=", "\xFF\xFE", "[1]",
                               R"({"message":"see https://example.com"})",
                               "\uFEFF<!doctype html>\n<p>Renew at\nhttps://example.com\n"}) {
    EXPECT_THAT(names_in(document), StartsWith("Invalid format: ")) << document;
  }
  for (const std::string& document :
       {"proxies: " + repeated("[", 100'000), repeated(R"({"outbounds":)", 50'000),
        repeated("[", 500'001), std::string("proxies: [{name: \xFF}]"),
        std::string(R"({"outbounds":[{"type":)")}) {
    EXPECT_THAT(names_in(document), StartsWith("Parse error: ")) << document.substr(0, 40);
  }
}

TEST(SubscriptionParser, RefusesADocumentOverACap) {
  const LogCapture log;
  EXPECT_EQ(SubscriptionParser::parse(repeated("hy2://a\n", 3'000)).value().size(), 3'000);
  EXPECT_EQ(names_in(repeated("hy2://a\n", 3'001)), "Decode error: 订阅节点数超过 3000 个上限");
  EXPECT_EQ(names_in(base64_encode(repeated("hy2://a\n", 3'001))),
            "Decode error: 订阅节点数超过 3000 个上限");
  const std::string links =
      repeated("hy2://a\n", 10) + std::string(kMaxSubscriptionBytes - 80, '#');
  EXPECT_EQ(SubscriptionParser::parse(links).value().size(), 10);
  EXPECT_EQ(names_in(links + "#"), "Decode error: 订阅超过 4096 KiB 上限");
  // A provider's own rules, groups and settings cost no node.
  const std::string proxies =
      "proxies:\n- {name: A, type: trojan, server: a.example, port: 1, "
      "password: p}\n- {name: B, type: trojan, server: b.example, port: 2, password: p}\n";
  const std::string groups = "proxy-groups:\n- {name: G, type: select, proxies: [A, B]}\nrules:\n";
  const std::string rule = "- DOMAIN-SUFFIX,example.com,G\n";
  const size_t room = kMaxSubscriptionBytes - proxies.size() - groups.size();
  const size_t count = room / rule.size() - 1;
  const std::string rules =
      repeated(rule, count) + std::string(room - count * rule.size() - 1, '#') + "\n";
  EXPECT_EQ(names_in(groups + rules + proxies), "A|B");
  EXPECT_EQ(names_in(groups + rules + proxies + "#"), "Decode error: 订阅超过 4096 KiB 上限");
  // So does what the reader would build: aliases and merges written out, and the keys of a mapping.
  const std::string over_values =
      "Decode error: 订阅展开后超过 150000 个值或单个对象 4096 个键的上限";
  std::string bomb = "a0: &a0 {type: trojan}\n";
  for (int i = 1; i < 60; ++i) bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}]\n", i, i - 1);
  EXPECT_EQ(names_in(bomb + "proxies: *a59"), over_values);
  const auto keys = [](size_t count, std::string_view form) {
    std::string text;
    for (size_t key = 0; key < count; ++key) text += fmt::format(fmt::runtime(form), key);
    return text.substr(0, text.size() - 1);
  };
  const auto with_smux = [&](size_t count) {
    return "proxies:\n- {name: A, type: trojan, server: a.example, port: 1, password: p, smux: {" +
           keys(count, "k{}: 0,") + "}}\n";
  };
  EXPECT_EQ(names_in(with_smux(4'000)), "A");
  EXPECT_EQ(names_in(with_smux(4'097)), over_values);
  EXPECT_EQ(names_in("base: &base {" + keys(30, "k{}: 0,") + "}\nproxies:\n" +
                     repeated("- {<<: *base, name: A, type: trojan, server: a, port: 1}\n", 3'000)),
            over_values);
  EXPECT_EQ(names_in(R"({"outbounds": [{"type": "trojan", "multiplex": {)" +
                     keys(4'097, R"("k{}": 0,)") + "}}]}"),
            over_values);
  EXPECT_EQ(names_in(R"({"outbounds": [)" + keys(150'001, "0,") + "]}"), over_values);
  // Entries that fail are logged, but not all of them.
  EXPECT_THAT(SubscriptionParser::parse(repeated("hy2://a:x\n", 3'001)).value(), IsEmpty());
  EXPECT_LT(split_lines(log.text()).size(), 110);
}

}  // namespace
}  // namespace nimbo
