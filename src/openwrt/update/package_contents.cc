#include "openwrt/update/package_contents.h"

#include <elf.h>

#include <charconv>

#include "base/run_program.h"
#include "base/text.h"
#include "log/log.h"

namespace nimbo {
namespace {

using namespace std::string_view_literals;

constexpr LogTarget kLog{"nimbo_openwrt::update"};

constexpr size_t kMaxUnpackedBytes = 256 * kMiB;
constexpr size_t kTarBlock = 512;

TextResult<std::string> gunzip(std::string_view packed) try {
  auto gzip = run_program({"gzip", "-dc"},
                          {.input = packed, .timeout = 10min, .max_output = kMaxUnpackedBytes});
  if (!gzip) {
    const bool started = gzip.error().kind != RunError::Kind::Spawn;
    return fail(fmt::format("{} gzip: {}", started ? "wait" : "spawn", gzip.error()));
  }
  if (!gzip->status.success() || gzip->out.empty()) return fail("gzip 退出非零或空输出");
  return std::move(gzip->out);
} catch (const std::bad_alloc&) {
  return fail("wait gzip: out of memory");
}

/// The fields that we read of a tar member's header.
class TarHeader {
 public:
  explicit TarHeader(std::string_view block) : block_(block) {}

  bool ends_archive() const { return trim_end(block_, "\0"sv).empty(); }
  bool is_regular_file() const { return block_[156] == '0' || block_[156] == '\0'; }

  std::string_view base_name() const {
    const std::string_view name = trim_end(block_.substr(0, 100), "\0"sv);
    return name.substr(name.rfind('/') + 1);
  }

  uint64_t size() const {
    const std::string_view digits = trim_start(trim_end(block_.substr(124, 12), " \0"sv), " \0"sv);
    const char* const end = digits.data() + digits.size();
    uint64_t size = 0;
    return std::from_chars(digits.data(), end, size, 8).ptr == end ? size : 0;
  }

 private:
  std::string_view block_;
};

}  // namespace

UpdateResult<std::string> unpack_package(std::string package) {
  if (!package.starts_with("\x1F\x8B")) return package;
  TextResult<std::string> unpacked = gunzip(package);
  if (!unpacked) {
    LOG_WARN(kLog, "[update_apply] 解压更新包失败 error={}", unpacked.error());
    return fail_update("luci_upd_decompress_failed");
  }
  return *std::move(unpacked);
}

bool is_tar_archive(std::string_view bytes) {
  return bytes.size() >= 263 && bytes.substr(257).starts_with("ustar");
}

PackageMembers find_package_members(std::string_view archive) {
  PackageMembers members;
  while (archive.size() >= kTarBlock) {
    const TarHeader header(archive.substr(0, kTarBlock));
    archive.remove_prefix(kTarBlock);
    if (header.ends_archive() || header.size() > archive.size()) break;

    const std::string_view content = archive.substr(0, size_t(header.size()));
    if (header.is_regular_file()) {
      if (header.base_name() == kApplicationMember) members.application = content;
      if (header.base_name() == kEngineMember) members.engine = content;
    }
    const size_t padded = (content.size() + kTarBlock - 1) / kTarBlock * kTarBlock;
    archive.remove_prefix(std::min(padded, archive.size()));
  }
  return members;
}

UpdateResult<void> check_update_binary(std::string_view bytes, const Processor& processor) {
  if (bytes.size() < kMinExecutableBytes) return fail_update("luci_bin_too_small", bytes.size());
  if (bytes.starts_with("<!DOCTYPE") || bytes.starts_with("<html") || bytes.starts_with("<HTML")) {
    return fail_update("luci_bin_is_html");
  }
  if (!bytes.starts_with(ELFMAG)) return fail_update("luci_bin_not_elf");

  const uint8_t first = bytes[offsetof(Elf32_Ehdr, e_machine)];
  const uint8_t second = bytes[offsetof(Elf32_Ehdr, e_machine) + 1];
  const int machine = bytes[EI_DATA] == ELFDATA2MSB ? first << 8 | second : second << 8 | first;
  const char our_class = processor.is_64_bit ? ELFCLASS64 : ELFCLASS32;
  const char our_order = processor.byte_order == std::endian::big ? ELFDATA2MSB : ELFDATA2LSB;
  if (machine != processor.elf_machine || bytes[EI_CLASS] != our_class ||
      bytes[EI_DATA] != our_order) {
    return fail_update("luci_bin_arch_mismatch", machine, processor.elf_machine);
  }
  return {};
}

}  // namespace nimbo
