#include "openwrt/cli/parser.h"

#include "base/text.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

Result<Cli, CliExit> parse(std::string_view line) {
  return parse_command_line(split_whitespace(line));
}

/// The command's name and those of its own arguments that have a value.
std::string reading_of(std::string_view line) {
  const auto cli = parse(line);
  if (!cli) return cli.error().text;
  std::string reading(cli->command->name);
  for (const Argument& argument : cli->command->arguments) {
    const std::string value = cli->call.optional_text(argument.name).value_or("");
    if (!value.empty()) reading += fmt::format(" {}={}", argument.name, value);
  }
  return reading;
}

TEST(Parser, KnowsTheCommandsWithoutArgumentsAndWhichArePolls) {
  for (const auto poll : split_whitespace(
           "status groups nodes stats update-progress log-tail asn-status current-ip")) {
    EXPECT_FALSE(parse(poll).value().call.reports_errors) << poll;
  }
  for (const auto name :
       split_whitespace("stop refresh test node-health node-fault-notice logout user-info "
                        "rules-update log-clear log-export firewall-reapply")) {
    EXPECT_TRUE(parse(name).value().call.reports_errors) << name;
  }
  EXPECT_EQ(all_commands().size(), 32);
  EXPECT_EQ(std::ranges::count(all_commands(), true, &Command::is_poll), 8);
  for (const Command& command : all_commands()) {
    EXPECT_TRUE(command.handler || command.foreground) << command.name;
  }
}

TEST(Parser, ReadsArgumentsAndFillsInDefaults) {
  constexpr TextPair kCases[] = {
      {"start", "start standby=false"},
      {"start --standby", "start standby=true"},
      {"select --group=G 香港", "select name=香港 group=G"},
      {"select -- --odd", "select name=--odd"},
      {"mode -", "mode mode=-"},
      {"config api_port 9", "config key=api_port value=9"},
      {"test-single A", "test-single name=A"},
      {"ack-node-fault-notice --node A --since-ms 18446744073709551615",
       "ack-node-fault-notice node=A since-ms=18446744073709551615"},
      {"login -e a@b.c --password-stdin", "login email=a@b.c password-stdin=true"},
      {"update-check", "update-check cached=false"},
      {"update-check --cached true", "update-check cached=true"},
      {"update-apply -u U -v 2.0", "update-apply url=U version=2.0"},
      {"rules add --pattern -x",
       "rules action=add label=自定义 outbound=proxy rule-type=DOMAIN-SUFFIX pattern=-x"},
      {"user-sub add --name -a --name-prefix --b --url-stdin",
       "user-sub action=add name=-a name-prefix=--b url-stdin=true"},
      {"remote-rule add --name=-a", "remote-rule action=add name=-a url-stdin=false"},
      {"log-tail", "log-tail lines=200"},
      {"log-tail -vn5", "log-tail lines=5"},
      {"asn-download --blocking", "asn-download blocking=true"},
  };
  for (const auto& [line, reading] : kCases) EXPECT_EQ(reading_of(line), reading);
  EXPECT_EQ(parse("config key").value().call.optional_text("value"), std::nullopt);
}

TEST(Parser, GlobalOptionsStandOnEitherSide) {
  const Invocation call = parse("-v --data-dir /x/ status --lang en --json -vv").value().call;
  EXPECT_EQ(call.data_dir, "/x/");
  EXPECT_EQ(call.text("lang"), "en");
  EXPECT_EQ(call.verbose, 3);

  EXPECT_EQ(parse("status").value().call.data_dir, "/etc/openwrt");
  EXPECT_EQ(parse("status -" + std::string(300, 'v')).value().call.verbose, 255);
  EXPECT_EQ(parse("update-apply -u U -v 1 --verbose").value().call.log_level(), "debug");
}

TEST(Parser, SaysWhatIsWrong) {
  constexpr TextPair kCases[] = {
      {"", "Commands:"},
      {"--json", "a command is required"},
      {"stat", "unknown command 'stat'"},
      {"status --data-dir /x", "unknown option '--data-dir'"},
      {"status -V", "unknown option '-V'"},
      {"start --stand", "unknown option '--stand'"},
      {"start --standby=true", "takes no value"},
      {"--json status --json", "given twice"},
      {"mode rule direct", "unexpected argument 'direct'"},
      {"select", "'<NAME>' is required"},
      {"select \xFF", "not UTF-8"},
      {"login", "'--email <EMAIL>' is required"},
      {"update-check --cached", "needs a value"},
      {"update-check --cached yes", "invalid value 'yes'"},
      {"remote-rule add --name -a", "needs a value"},
      {"log-tail -n=-1", "invalid value '-1'"},
      {"log-tail -n 18446744073709551616", "invalid value"},
  };
  for (const auto& [line, reason] : kCases) {
    const auto cli = parse(line);
    ASSERT_FALSE(cli) << line;
    EXPECT_EQ(cli.error().status, 2) << line;
    EXPECT_THAT(cli.error().text, testing::HasSubstr(reason));
  }
}

TEST(Parser, HelpsWithEveryCommand) {
  for (const Command& command : all_commands()) {
    for (const std::string& line :
         {fmt::format("help {}", command.name), fmt::format("{} -h", command.name)}) {
      const auto cli = parse(line);
      ASSERT_FALSE(cli) << line;
      EXPECT_EQ(cli.error().status, 0);
      EXPECT_TRUE(cli.error().text.starts_with(command.help)) << line;
    }
  }
}

}  // namespace
}  // namespace nimbo
