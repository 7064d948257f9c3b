#include "openwrt/update/package_contents.h"

#include "support/assertions.h"

namespace nimbo {
namespace {

using namespace std::string_view_literals;

std::string verdict(std::string_view class_and_order, std::string_view machine,
                    Processor processor) {
  std::string elf(kMinExecutableBytes, '\0');
  elf.replace(0, 4, "\177ELF").replace(4, 2, class_and_order).replace(18, 2, machine);
  const UpdateResult<void> checked = check_update_binary(elf, processor);
  return checked ? "ok" : std::get<CoreError>(checked.error()).to_string();
}

TEST(UpdateBinary, MustHaveOurMachineClassAndByteOrder) {
  constexpr Processor kMips{"mips", "openwrt-mips", 8, false, std::endian::big};
  EXPECT_EQ(verdict("\1\2", "\0\10"sv, kMips), "ok");
  EXPECT_EQ(verdict("\1\1", "\10\0"sv, kMips), "luci_bin_arch_mismatch[8|8]");
  EXPECT_EQ(verdict("\2\2", "\0\10"sv, kMips), "luci_bin_arch_mismatch[8|8]");
  EXPECT_EQ(verdict("\1\1", "\50\0"sv, kMips), "luci_bin_arch_mismatch[40|8]");
}

TEST(UpdateArchive, StopsAtAMemberThatClaimsMoreThanThereIs) {
  const auto member = [](std::string_view name, std::string_view size) {
    std::string blocks(1024, '\0');
    return blocks.replace(0, name.size(), name)
        .replace(124, size.size(), size)
        .replace(512, 2, "ok");
  };
  // Cut to 32 bits, the second size would be 2.
  const std::string archive = member("mihomo", " 0002 ") + member("nimbo-openwrt", "040000000002");

  const PackageMembers members = find_package_members(archive);
  EXPECT_EQ(members.engine, "ok");
  EXPECT_EQ(members.application, std::nullopt);
}

}  // namespace
}  // namespace nimbo
