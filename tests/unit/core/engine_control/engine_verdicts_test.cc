#include "core/engine_control/engine_verdicts.h"

#include "base/files.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using namespace testing;

TEST(EngineVerdicts, OutliveTheProcessAndHoldOnlyForTheExecutableThatGaveThem) {
  const TempDir dir;
  const std::string engine = dir.write("mihomo", "one build");
  const std::string path = dir.path("engine_verdicts.json");
  {
    EngineVerdicts verdicts(path);
    verdicts.use_engine(engine);
    EXPECT_FALSE(verdicts.refused_any_node());
    verdicts.record_node(R"({"name":"a"})", std::nullopt);
    verdicts.record_node(R"({"name":"b"})", "unknown method: rc4");
    verdicts.record_document_taken("proxies: []");
    verdicts.save();
  }
  EngineVerdicts again(path);
  again.use_engine(engine);
  EXPECT_THAT(again.node(R"({"name":"a"})"), Optional(Eq(std::nullopt)));
  EXPECT_THAT(again.node(R"({"name":"b"})"), Optional(Optional(Eq("unknown method: rc4"))));
  EXPECT_EQ(again.node(R"({"name":"c"})"), std::nullopt);
  EXPECT_TRUE(again.refused_any_node());
  EXPECT_TRUE(again.took_document("proxies: []"));
  EXPECT_FALSE(again.took_document("proxies: [] "));

  // The same path rebuilt is another engine.
  dir.write("mihomo", "another build, of another size");
  again.use_engine(engine);
  EXPECT_EQ(again.node(R"({"name":"b"})"), std::nullopt);
  EXPECT_FALSE(again.refused_any_node());
  EXPECT_FALSE(again.took_document("proxies: []"));
}

// Earlier probes judged a node that dials through another without that one: the engine's words
// were of the probe, and a start that reads them judges the node again.
// Neither a probe without the node's hop nor a test that a signal ended said anything of the node.
TEST(EngineVerdicts, AStoredRefusalThatWasNoWordOnTheNodeIsNoVerdict) {
  const TempDir dir;
  const std::string engine = dir.write("mihomo", "one build");
  const std::string path = dir.path("engine_verdicts.json");
  constexpr std::string_view kChained = R"({"name":"c-front","dialer-proxy":"a0"})";
  constexpr std::string_view kLoop = R"({"name":"d","dialer-proxy":"d"})";
  constexpr std::string_view kKilled = R"({"name":"e"})";
  {
    EngineVerdicts verdicts(path);
    verdicts.use_engine(engine);
    verdicts.record_node(kChained, "proxy [c-front] dialer-proxy [a0] not found");
    verdicts.record_node(kLoop, "proxy [d] has circular dialer-proxy dependency");
    verdicts.record_node(kKilled, "signal: 9");
    verdicts.record_node(R"({"name":"b"})", "unknown method: rc4");
    verdicts.save();
  }
  for (int reading = 0; reading < 2; ++reading) {
    EngineVerdicts again(path);
    again.use_engine(engine);
    EXPECT_EQ(again.node(kChained), std::nullopt);
    EXPECT_EQ(again.node(kKilled), std::nullopt);
    EXPECT_THAT(again.node(kLoop), Optional(Optional(HasSubstr("circular"))));
    EXPECT_THAT(again.node(R"({"name":"b"})"), Optional(Optional(Eq("unknown method: rc4"))));
    again.save();
  }
  EXPECT_THAT(*read_file(path, kMiB), AllOf(Not(HasSubstr("not found")), Not(HasSubstr("signal"))));
}

TEST(EngineVerdicts, TheFileStaysWithinWhatItReadsBackByForgettingTheOldest) {
  const TempDir dir;
  const std::string engine = dir.write("mihomo", "one build");
  const std::string path = dir.path("engine_verdicts.json");
  const std::string long_reason(2'000, 'x');
  {
    EngineVerdicts verdicts(path);
    verdicts.use_engine(engine);
    for (int number = 0; number < 25'000; ++number)
      verdicts.record_node(fmt::format(R"({{"name":"n{}"}})", number), long_reason);
    verdicts.save();
  }
  EngineVerdicts again(path);
  again.use_engine(engine);
  const auto newest = again.node(R"({"name":"n24999"})");
  ASSERT_THAT(newest, Optional(Optional(StartsWith("xxx"))));
  EXPECT_LT(newest->value().size(), 1'000u);
  EXPECT_EQ(again.node(R"({"name":"n0"})"), std::nullopt);
}

// Read back, the verdicts keep their ages: the store full, a new one takes the place of the oldest.
TEST(EngineVerdicts, ReadBackTheOldestStillGoesFirst) {
  const TempDir dir;
  const std::string engine = dir.write("mihomo", "one build");
  const std::string path = dir.path("engine_verdicts.json");
  const auto node = [](int number) { return fmt::format(R"({{"name":"n{}"}})", number); };
  {
    EngineVerdicts verdicts(path);
    verdicts.use_engine(engine);
    for (int number = 0; number < 20'000; ++number)
      verdicts.record_node(node(number), number % 2 ? NodeVerdict() : NodeVerdict("odd"));
    verdicts.save();
  }
  {
    EngineVerdicts verdicts(path);
    verdicts.use_engine(engine);
    verdicts.record_node(node(20'000), std::nullopt);
    verdicts.save();
  }
  EngineVerdicts again(path);
  again.use_engine(engine);
  EXPECT_EQ(again.node(node(0)), std::nullopt);
  EXPECT_THAT(again.node(node(1)), Optional(Eq(std::nullopt)));
  EXPECT_THAT(again.node(node(2)), Optional(Optional(Eq("odd"))));
  EXPECT_THAT(again.node(node(20'000)), Optional(Eq(std::nullopt)));
}

TEST(EngineVerdicts, ADocumentThatNoOneJudgedIsForgottenAndTheNodesVerdictsStay) {
  const TempDir dir;
  const std::string engine = dir.write("mihomo", "one build");
  const std::string path = dir.path("engine_verdicts.json");
  EngineVerdicts verdicts(path);
  verdicts.use_engine(engine);
  verdicts.record_document_taken("proxies: [a]");
  verdicts.save();
  verdicts.record_node(R"({"name":"b"})", "unknown method: rc4");
  verdicts.record_document_taken("proxies: [b]");
  verdicts.forget_document("proxies: [b]");
  verdicts.save();
  EngineVerdicts again(path);
  again.use_engine(engine);
  EXPECT_THAT(again.node(R"({"name":"b"})"), Optional(Optional(Eq("unknown method: rc4"))));
  EXPECT_TRUE(again.took_document("proxies: [a]"));
  EXPECT_FALSE(again.took_document("proxies: [b]"));
}

TEST(EngineVerdicts, ADamagedFileIsForgotten) {
  const TempDir dir;
  EngineVerdicts verdicts(dir.write("engine_verdicts.json", "{not json"));
  EXPECT_EQ(verdicts.node("{}"), std::nullopt);
  EXPECT_FALSE(verdicts.took_document(""));
}

}  // namespace
}  // namespace nimbo
