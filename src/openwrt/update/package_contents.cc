#include "openwrt/update/package_contents.h"

#include <elf.h>

#include <algorithm>
#include <charconv>

#include "base/files.h"
#include "base/text.h"
#include "openwrt/update/unpacked_stream.h"

namespace nimbo {
namespace {

using namespace std::string_view_literals;

constexpr size_t kTarBlock = 512;
constexpr size_t kPieceBytes = 64 * kKiB;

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

bool is_tar_archive(std::string_view bytes) {
  return bytes.size() >= 263 && bytes.substr(257).starts_with("ustar");
}

/// What a walk through the package does with the executables that it meets.
struct MemberVisitor {
  /// Whether to take the content of a regular file. There is no name for a package that is no
  /// archive, which is one executable of ordinal 0.
  std::function<bool(size_t ordinal, std::optional<std::string_view> name)> wants;
  MemberWriter take;
  /// The content of the member that was taken has come whole.
  std::function<void()> ends;
};

/// Reads up to `count` bytes on, handing them to `write` when there is one. Fewer at the end.
UpdateResult<uint64_t> pass_on(UnpackedStream& stream, uint64_t count, std::string& buffer,
                               const MemberWriter& write) {
  uint64_t passed = 0;
  while (passed < count) {
    const size_t wanted = size_t(std::min<uint64_t>(count - passed, buffer.size()));
    const size_t got = TRY(stream.read(std::span(buffer.data(), wanted)));
    if (write && got > 0) TRY(write(std::string_view(buffer.data(), got)));
    passed += got;
    if (got < wanted) break;
  }
  return passed;
}

/// Unpacks the whole package, so that what gzip cannot unpack fails however early the archive ends.
UpdateResult<void> walk_package(int package, const MemberVisitor& visitor) {
  UnpackedStream stream = TRY(UnpackedStream::open(package));
  std::string buffer(kPieceBytes, '\0');
  std::string block(kTarBlock, '\0');
  block.resize(TRY(stream.read(block)));

  if (!is_tar_archive(block)) {
    if (visitor.wants(0, std::nullopt)) {
      TRY(visitor.take(block));
      TRY(pass_on(stream, UINT64_MAX, buffer, visitor.take));
      visitor.ends();
    }
  } else {
    for (size_t ordinal = 0; block.size() == kTarBlock; ++ordinal) {
      const TarHeader header(block);
      if (header.ends_archive()) break;
      const bool wanted = header.is_regular_file() && visitor.wants(ordinal, header.base_name());
      const uint64_t size = header.size();
      const uint64_t passed =
          TRY(pass_on(stream, size, buffer, wanted ? visitor.take : MemberWriter()));
      if (passed < size) break;  // Cut off.
      if (wanted) visitor.ends();
      TRY(pass_on(stream, (kTarBlock - size % kTarBlock) % kTarBlock, buffer, {}));
      block.resize(kTarBlock);
      block.resize(TRY(stream.read(block)));
    }
  }
  TRY(pass_on(stream, UINT64_MAX, buffer, {}));
  return {};
}

}  // namespace

UpdateResult<PackageSurvey> survey_package(int package) {
  PackageSurvey survey;
  std::optional<PackageMember>* found = nullptr;
  PackageMember reading;
  const MemberVisitor visitor{
      .wants =
          [&](size_t ordinal, std::optional<std::string_view> name) {
            found = !name                         ? &survey.executable
                    : *name == kApplicationMember ? &survey.application
                    : *name == kEngineMember      ? &survey.engine
                                                  : nullptr;
            reading = {.ordinal = ordinal};
            return found != nullptr;
          },
      .take = [&](std::string_view piece) -> UpdateResult<void> {
        reading.size += piece.size();
        const size_t room =
            kMinExecutableBytes - std::min(reading.head.size(), kMinExecutableBytes);
        reading.head += piece.substr(0, room);
        return {};
      },
      .ends = [&] { *found = std::move(reading); },
  };
  TRY(walk_package(package, visitor));
  return survey;
}

UpdateResult<void> copy_package_members(int package, std::span<const MemberCopy> copies) {
  const MemberCopy* copying = nullptr;
  const MemberVisitor visitor{
      .wants =
          [&](size_t ordinal, std::optional<std::string_view>) {
            const auto found = std::ranges::find(copies, ordinal, &MemberCopy::ordinal);
            copying = found == copies.end() ? nullptr : &*found;
            return copying != nullptr;
          },
      .take = [&](std::string_view piece) { return copying->write(piece); },
      .ends = [] {},
  };
  return walk_package(package, visitor);
}

UpdateResult<void> check_update_binary(std::string_view bytes, uint64_t size,
                                       const Processor& processor) {
  if (size < kMinExecutableBytes) return fail_update("luci_bin_too_small", size);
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
