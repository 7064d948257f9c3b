#include "engine/binary_version.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(BinaryVersionTest, ReadsWhatTheExecutablePrints) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"[ $1 = -v ] && echo Mihomo Meta v1.19.12 linux with go1.23.6", "v1.19.12"},
      {"echo version 1.2.3.4 >&2; exit 1", "v1.2.3.4"},
      {"echo Mihomo Meta Alpha-7c6f linux with go1.23.6", "Alpha-7c6f"},
      {"echo Version Unknown; echo v1.2.3", "unknown"},
      {"echo hello; echo v1.2.3", "v1.2.3"},
      {"echo 1.2", std::nullopt},
  };
  const TempDir dir;
  for (const auto& [body, version] : cases) {
    dir.write("mihomo", "#!/bin/sh\n" + body, 0755);
    EXPECT_EQ(detect_binary_version_in(dir.path(), EngineType::Mihomo), version) << body;
  }
  const std::string hangs = dir.write("hangs", "#!/bin/sh\necho v1.2.3; exec sleep 1000", 0755);
  EXPECT_EQ(detect_binary_version_at(hangs, EngineType::Mihomo, 50ms), std::nullopt);
  EXPECT_EQ(detect_binary_version(dir.write("plain", ""), "-v"), std::nullopt);
}

}  // namespace
}  // namespace nimbo
