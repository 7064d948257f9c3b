#include "openwrt/update/package_contents.h"

#include <fcntl.h>

#include "base/files.h"
#include "support/assertions.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

std::string verdict(std::string_view class_and_order, std::string_view machine,
                    Processor processor) {
  std::string elf(kMinExecutableBytes, '\0');
  elf.replace(0, 4, "\177ELF").replace(4, 2, class_and_order).replace(18, 2, machine);
  const UpdateResult<void> checked = check_update_binary(elf, elf.size(), processor);
  return checked ? "ok" : std::get<CoreError>(checked.error()).to_string();
}

TEST(UpdateBinary, MustHaveOurMachineClassAndByteOrder) {
  constexpr Processor kMips{"mips", "openwrt-mips", 8, false, std::endian::big};
  EXPECT_EQ(verdict("\1\2", "\0\10"sv, kMips), "ok");
  EXPECT_EQ(verdict("\1\1", "\10\0"sv, kMips), "luci_bin_arch_mismatch[8|8]");
  EXPECT_EQ(verdict("\2\2", "\0\10"sv, kMips), "luci_bin_arch_mismatch[8|8]");
  EXPECT_EQ(verdict("\1\1", "\50\0"sv, kMips), "luci_bin_arch_mismatch[40|8]");
}

std::string member(std::string_view name, std::string_view size, std::string_view content) {
  std::string blocks(1024, '\0');
  return blocks.replace(0, name.size(), name)
      .replace(124, size.size(), size)
      .replace(257, 5, "ustar")
      .replace(512, content.size(), content);
}

PackageSurvey survey(const TempDir& directory, std::string_view package) {
  const UniqueFd file = open_file(directory.write("package", package), O_RDONLY).value();
  return survey_package(file.get()).value();
}

TEST(UpdateArchive, StopsAtAMemberThatClaimsMoreThanThereIs) {
  const TempDir directory;
  // Cut to 32 bits, the second size would be 2.
  const std::string archive =
      member("mihomo", " 0002 ", "ok") + member("nimbo-openwrt", "040000000002", "ok");

  const PackageSurvey found = survey(directory, archive);
  ASSERT_TRUE(found.engine);
  EXPECT_EQ(std::pair(found.engine->head, found.engine->size), std::pair("ok"s, uint64_t{2}));
  EXPECT_EQ(found.application, std::nullopt);
}

TEST(UpdateArchive, CopiesTheLastWholeMemberOfEachNameAsItUnpacks) {
  const TempDir directory;
  const std::string big(200'000, 'b');
  // The last application is cut off, so the one before it stands.
  const std::string archive = member("a/nimbo-openwrt", "2", "x1") + member("mihomo", "3", "eng") +
                              member("nimbo-openwrt", "1", "y") +
                              member("mihomo", "606500", "").substr(0, 512) + big +
                              std::string(512 - big.size() % 512, '\0') +
                              member("nimbo-openwrt", "5", "cut").substr(0, 515);
  const PackageSurvey found = survey(directory, archive);
  ASSERT_TRUE(found.application && found.engine);
  EXPECT_EQ(found.application->head, "y");
  EXPECT_EQ(std::pair(found.engine->size, found.engine->head.size()),
            std::pair(uint64_t{200'000}, kMinExecutableBytes));

  const UniqueFd file = open_file(directory.path("package"), O_RDONLY).value();
  std::string application;
  std::string engine;
  const MemberCopy copies[] = {
      {found.application->ordinal,
       [&](std::string_view piece) -> UpdateResult<void> {
         application += piece;
         return {};
       }},
      {found.engine->ordinal,
       [&](std::string_view piece) -> UpdateResult<void> {
         engine += piece;
         return {};
       }},
  };
  ASSERT_TRUE(copy_package_members(file.get(), copies));
  EXPECT_EQ(application, "y");
  EXPECT_EQ(engine, big);
}

TEST(UpdateArchive, APackageThatIsNoArchiveIsOneExecutable) {
  const TempDir directory;
  const PackageSurvey found = survey(directory, std::string(3000, 'e'));
  ASSERT_TRUE(found.executable);
  EXPECT_EQ(std::pair(found.executable->size, found.executable->head),
            std::pair(uint64_t{3000}, std::string(kMinExecutableBytes, 'e')));
  EXPECT_FALSE(found.application || found.engine);
}

}  // namespace
}  // namespace nimbo
