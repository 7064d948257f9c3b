#include "base/cipher.h"
#include "base/encoding.h"
#include "base/operator_values.h"
#include "base/parallel.h"
#include "base/text.h"
#include "log/errors.h"
#include "log/log_files.h"
#include "log/log_filter.h"
#include "log/log_writer.h"
#include "support/assertions.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;

constexpr CivilTime kToday{2026, 1, 31};
constexpr std::string_view kLiveFile = "app-20260131.log";

std::vector<std::string> records_in(const std::string& path) {
  const std::string content = read_file(path).value();
  std::vector<std::string> records;
  for (const std::string_view line : split_lines(content)) {
    if (const auto record = decode_log_record(line)) records.push_back(*record);
  }
  return records;
}

TEST(LogFilter, TheLongestPrefixDecides) {
  LogFilter filter;
  filter.apply("warn, proxy_engine=DEBUG,proxy_engine::api=off,nonsense,x=loud");
  EXPECT_TRUE(filter.passes(LogLevel::Warn, {"x"}));
  EXPECT_FALSE(filter.passes(LogLevel::Info, {"x"}));
  EXPECT_TRUE(filter.passes(LogLevel::Debug, {"proxy_engine::manager"}));
  EXPECT_FALSE(filter.passes(LogLevel::Trace, {"proxy_engine::manager"}));
  EXPECT_FALSE(filter.passes(LogLevel::Error, {"proxy_engine::api"}));
}

TEST(LogWriter, EncryptsEachRecordApartInAPrivateFile) {
  const TempDir dir;
  LogWriter writer(dir.path(), "app", "", LogForm::Encrypted);
  writer.append("the same words", kToday);
  writer.append("the same words", kToday);

  const std::string content = dir.read(kLiveFile);
  EXPECT_FALSE(content.contains("words"));
  EXPECT_NE(split_lines(content).at(0), split_lines(content).at(1));
  EXPECT_EQ(file_info(dir.path(kLiveFile)).value().mode & 0777, 0600);
}

TEST(LogWriter, ATornRecordLosesOnlyItself) {
  const TempDir dir;
  dir.write(kLiveFile, encode_log_record("torn by a power cut", LogForm::Encrypted).substr(0, 30));
  LogWriter(dir.path(), "app", "", LogForm::Encrypted).append("next", kToday);
  EXPECT_THAT(records_in(dir.path(kLiveFile)), ElementsAre("next"));
}

TEST(LogWriter, StartsANewFileWhenItsOwnIsRemovedOrTheDayEnds) {
  const TempDir dir;
  LogWriter writer(dir.path(), "app", "heading", LogForm::Encrypted);
  writer.append("cleared", kToday);
  ASSERT_TRUE(remove_file(dir.path(kLiveFile)));
  writer.append("today", kToday);
  writer.append("tomorrow", {2026, 2, 1});

  EXPECT_THAT(records_in(dir.path(kLiveFile)), ElementsAre("heading", "today"));
  EXPECT_THAT(records_in(dir.path("app-20260201.log")), ElementsAre("heading", "tomorrow"));
}

TEST(LogWriter, WritersThatRotateTogetherLoseNothing) {
  const TempDir dir;
  for_each_parallel(8, 8, {}, [&](size_t) {
    LogWriter writer(dir.path(), "app", "", LogForm::Encrypted);
    for (int i = 0; i < 70; ++i) writer.append(std::string(1000, 'x'), kToday);
  });

  size_t count = 0;
  for (const std::string& path : list_log_files(dir.path())) count += records_in(path).size();
  EXPECT_EQ(count, 8 * 70);
  EXPECT_TRUE(path_exists(dir.path(kLiveFile) + ".1"));
}

TEST(LogWriter, TheOldestVolumesMakeRoom) {
  const TempDir dir;
  LogWriter writer(dir.path(), "app", "", LogForm::Plain);
  const std::string volume(LogWriter::kVolumeBytes - 1, 'x');
  for (int i = 0; i < 12; ++i) writer.append(volume, kToday);

  EXPECT_THAT(dir.list(), ElementsAre(kLiveFile, "app-20260131.log.10", "app-20260131.log.11",
                                      "app-20260131.log.8", "app-20260131.log.9"));
}

TEST(ExportLog, GivesTheLastTwoVolumesRedacted) {
  const TempDir dir;
  const auto write = [&](std::string_view name, std::string_view record) {
    return dir.write(name, encode_log_record(record, LogForm::Encrypted));
  };
  write("app-20260131.log.9", "too old");
  write("app-20260131.log.10", "got https://example.com/sub/TOKEN");
  write("app-20260131.log.pending", "no log");
  const std::string live = write(kLiveFile, "someone@example.com password: hunter2");

  EXPECT_EQ(list_log_files(dir.path()).back(), live);
  const std::string encrypted = base64_decode(export_log(live).value()).value();
  EXPECT_EQ(aes_cbc_decrypt(encrypted, operator_storage_key()).value(),
            "got https://example.com/sub/<redacted>\nsom***@example.com password: <redacted>\n");
}

TEST(InternalError, KeepsTheDetailInTheLogAndTheAddressOutOfIt) {
  const LogCapture log;
  EXPECT_EQ(internal_error("net_error", "GET https://example.com/s/TOKEN"),
            core_error_new("net_error"));
  EXPECT_TRUE(
      log.contains("internal error code=net_error detail=GET https://example.com/<redacted>"));
}

}  // namespace
}  // namespace nimbo
