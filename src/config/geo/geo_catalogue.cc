#include "config/geo/geo_catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "config/mrs/mrs.h"

namespace nimbo {
namespace {

constexpr size_t kHeadSize = 64;
constexpr size_t kMaxMindTailSize = 128 * kKiB;
constexpr size_t kMaxMrsBodySize = 128 * kMiB;
constexpr std::string_view kMaxMindMarker = "\xAB\xCD\xEFMaxMind.com";

TextResult<void> require(bool sound, std::string_view fault) {
  if (!sound) return fail(std::string(fault));
  return {};
}

template <typename T>
TextResult<T> or_fault(IoResult<T> result, std::string_view fault) {
  return map_error(std::move(result),
                   [&](IoError error) { return fmt::format("{}: {}", fault, error); });
}

IoResult<void> seek(int file, off_t offset, int whence) {
  if (::lseek(file, offset, whence) < 0) return fail_errno();
  return {};
}

IoResult<std::string> read_head(int file) {
  std::string head(kHeadSize, '\0');
  if (TRY(read_some(file, head)) < head.size()) return fail_errno(ENODATA);
  return head;
}

bool is_web_page(std::string_view head) {
  const std::string text = to_ascii_lower(trim_start(head, "\t\n\f\r "));
  return text.starts_with("<!doctype") || text.starts_with("<html") || text.starts_with("<?xml");
}

TextResult<void> check_mrs(int file) {
  TRY(or_fault(seek(file, 0, SEEK_SET), "无法回到文件头"));
  std::string buffer(64 * kKiB, '\0');
  const auto next_piece = [&] {
    return std::string_view(buffer.data(), read_some(file, buffer).value_or(0));
  };
  const auto header = mrs_scan(next_piece, kMaxMrsBodySize);
  if (!header && header.error() == MrsDecodeError::WindowTooLarge)
    return fail(window_too_large_text());
  return require(header.has_value(), "不是有效的 mihomo .mrs");
}

TextResult<void> check_mmdb(int file, uint64_t size) {
  const auto tail_size = static_cast<size_t>(std::min<uint64_t>(size, kMaxMindTailSize));
  TRY(or_fault(seek(file, -static_cast<off_t>(tail_size), SEEK_END), "seek 失败"));
  const std::string tail = TRY(or_fault(read_all(file, tail_size, tail_size), "读取尾部失败"));
  return require(tail.contains(kMaxMindMarker), "缺少 MaxMind 标记，文件损坏或被截断");
}

/// The error lacks the asset's name.
TextResult<void> check_file(const GeoAssetSpec& asset, const std::string& path) {
  const uint64_t size = TRY(or_fault(file_info(path), "无法读取")).size;
  if (size < asset.min_size) {
    return fail(fmt::format("只有 {} 字节，低于下限 {}", size, asset.min_size));
  }
  if (size > asset.max_size) {
    return fail(fmt::format("有 {} 字节，超出上限 {}", size, asset.max_size));
  }

  const UniqueFd file = TRY(or_fault(open_file(path, O_RDONLY), "无法打开"));
  const std::string head = TRY(or_fault(read_head(file.get()), "读取头部失败"));
  TRY(require(!is_web_page(head), "返回的是 HTML 页面，不是数据库"));

  switch (asset.kind) {
    case GeoAssetKind::Mrs:
      return check_mrs(file.get());
    case GeoAssetKind::Mmdb:
      return check_mmdb(file.get(), size);
    case GeoAssetKind::Srs:  // The magic, a version, and the start of a zlib stream.
      return require(head.starts_with("SRS") && head[3] != 0 && head[4] == 0x78,
                     "不是有效的 sing-box .srs");
    case GeoAssetKind::Dat:  // Protobuf's tag for a length-delimited field 1.
      return require(head[0] == 0x0A, "不是有效的 v2ray .dat");
  }
  std::unreachable();
}

}  // namespace

std::string GeoAssetSpec::url(std::string_view prefix) const {
  return fmt::format("{}/{}/{}", trim_end(prefix, "/"), repository, path);
}

TextResult<void> validate_geo_file(const GeoAssetSpec& asset, const std::string& path) {
  return map_error(check_file(asset, path), [&](const std::string& fault) {
    return fmt::format("{} {}", asset.name, fault);
  });
}

}  // namespace nimbo
