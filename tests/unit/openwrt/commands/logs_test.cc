#include "openwrt/commands/logs.h"

#include "openwrt/commands/envelope.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(LogCommands, TailGivesTheLastLinesWhateverTheyHold) {
  const TempDir dir;
  const auto tail = [&](uint64_t count) {
    return dump_json(cmd_log_tail(dir.path(), count)["data"]["lines"]);
  };
  EXPECT_EQ(tail(5), "[]");

  dir.write("events.log", "one\r\n\ntorn \xE9\nlast");
  EXPECT_EQ(tail(0), "[]");
  EXPECT_EQ(tail(1), R"(["last"])");
  EXPECT_EQ(tail(UINT64_MAX), R"(["one","","torn �","last"])");
}

TEST(LogCommands, ClearSparesWorkFilesAndFolders) {
  const TempDir dir;
  dir.write("events.log", "event");
  dir.write("logs/a.log", std::string(120, 'x'));
  dir.write("logs/a.log.1", std::string(80, 'x'));
  dir.write("logs/a.pending", "work");
  dir.write("logs/folder/b.log", "deep");

  EXPECT_EQ(run_log_clear({.data_dir = dir.path()}),
            ok_envelope({{"removed", 2}, {"freed_bytes", 200}}));
  EXPECT_THAT(dir.list(), testing::ElementsAre("logs"));
  EXPECT_EQ(dir.read("logs/a.pending") + dir.read("logs/folder/b.log"), "workdeep");
}

TEST(LogCommands, ExportTakesTheNewestLiveLog) {
  const TempDir dir;
  const auto exported = [&] { return run_log_export({.data_dir = dir.path()}); };
  EXPECT_EQ(exported(), error_envelope("luci_no_log_files"));

  dir.write("logs/app-20260131.log", "");
  EXPECT_EQ(exported(), error_envelope("luci_log_empty"));

  dir.write("logs/app-20260131.log", "a record\n");
  dir.write("logs/other-20260201.log.1", "a volume\n");
  EXPECT_EQ(exported()["data"]["filename"], "openwrt-openwrt-app.txt");

  dir.write("logs/unreadable.log/file", "");
  EXPECT_EQ(exported(), error_envelope("log_export_failed"));
}

}  // namespace
}  // namespace nimbo
