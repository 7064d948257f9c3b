#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "storage/cipher.h"
#include "storage/encrypted_store.h"
#include "storage/path_cipher.h"
#include "storage/store_names.h"
#include "support/assertions.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

// The ciphertexts in this file were made with `openssl enc`.

TEST(StorageCipher, AgreesWithOpenssl) {
  EXPECT_EQ(encrypt_for_storage("香港 01"), "dm9bKGUVz20dlulDDjmoWQ==");
  EXPECT_EQ(decrypt_for_storage(" dm9bKGUVz20dlulDDjmoWQ==\n"), "香港 01");
}

TEST(StorageCipher, PassesPlainTextAndTellsOfTheUndecryptable) {
  for (const char* plain : {"", " {\"a\":1}", "proxies: []", "# note"}) {
    EXPECT_EQ(decrypt_for_storage(plain), plain);
  }
  for (const char* junk : {"https://example.com/", "AAAAAAAAAAAAAAAAAAAAAA==", "AAAA"}) {
    EXPECT_EQ(decrypt_for_storage(junk), "");
    EXPECT_EQ(decrypt_content(junk), junk);
  }
}

TEST(PathCipher, AgreesWithOpensslAndLogsNeitherPath) {
  const LogCapture log;
  constexpr std::string_view kIv = "0123456789abcdef";
  EXPECT_EQ(encrypt_path("/s/TOKEN", "sixteen byte key", kIv, "/ez"),
            "/ez/Y1djYUFDS3pwOXpIcXJycHJ4VXlkQT09");
  EXPECT_FALSE(log.contains("TOKEN") || log.contains("/ez/"));
  EXPECT_EQ(outcome(encrypt_path("/", "short", kIv, "/ez")),
            "中间件 key 必须是 16 / 24 / 32 字节，实际 5");
}

TEST(StoreNames, AreThoseOfExistingRouters) {
  EXPECT_EQ(opaque_file_path("/etc/openwrt", "config"), "/etc/openwrt/219efce5.9a1e");
  EXPECT_EQ(opaque_file_name("/etc/openwrt", "config.lock"), "fe1a09b6.7d97");
  EXPECT_EQ(opaque_file_name("/etc/openwrt", "speedtest.lock"), "124553da.77bc");
  EXPECT_NE(opaque_file_name("/etc/openwrt/", "config"), "219efce5.9a1e");

  const TempDir dir;
  dir.write("dgid", " /etc/openwrt\n");
  EXPECT_EQ(opaque_file_name(dir.path(), "config"), "219efce5.9a1e");
}

TEST(StoreNames, AnEngineDirectoryMeansItsParent) {
  constexpr TextPair kCases[] = {{"/x/mihomo", "/x"},
                                 {"/x/xray/", "/x"},
                                 {"mihomo", ""},
                                 {"/x/Mihomo", "/x/Mihomo"},
                                 {"/x/", "/x/"}};
  for (const auto& [given, resolved] : kCases) EXPECT_EQ(resolve_data_dir(given), resolved);
}

TEST(StoreNames, MigrationNeverOverwrites) {
  const TempDir dir;
  for (const char* content : {"first", "second"}) {
    dir.write("plain.json", content);
    migrate_to_opaque_name(dir.path(), "plain.json", "store");
    EXPECT_EQ(dir.read(opaque_file_name(dir.path(), "store")), "first");
  }
  EXPECT_EQ(dir.read("plain.json"), "second");
}

TEST(EncryptedStore, RoundTripsAndSparesTheFlash) {
  const TempDir dir;
  const std::string path = dir.path("store");
  EXPECT_EQ(load_encrypted_json(path).error().fault, StoreFault::Missing);

  ASSERT_TRUE(is_ok(save_encrypted_json(path, R"(["secret"])")));
  EXPECT_FALSE(dir.read("store").contains("secret"));
  EXPECT_EQ(load_encrypted_json(path).value(), Json::array({"secret"}));

  const FileInfo before = file_info(path).value();
  ASSERT_TRUE(is_ok(save_encrypted_json(path, R"(["secret"])")));
  EXPECT_EQ(file_info(path).value(), before);
  EXPECT_EQ(outcome(save_encrypted_json(dir.path("no/store"), "{}")), "internal_unexpected");
}

TEST(EncryptedStore, AnUnusableFileIsMovedAsideByTheSaveOnly) {
  for (const auto& [content, fault] : {std::pair{"AAAA", StoreFault::Undecryptable},
                                       std::pair{"{\"cut", StoreFault::Unparsable}}) {
    const TempDir dir;
    const std::string path = dir.write("store", content);
    EXPECT_EQ(load_encrypted_json(path).error().fault, fault);
    EXPECT_THAT(dir.list(), ElementsAre("store"));

    ASSERT_TRUE(is_ok(save_encrypted_json(path, "{}")));
    ASSERT_THAT(dir.list(), ElementsAre("store", StartsWith("store.bak.")));
    EXPECT_EQ(dir.read(dir.list()[1]), content);
  }
}

}  // namespace
}  // namespace nimbo
