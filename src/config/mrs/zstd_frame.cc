#include "config/mrs/zstd_frame.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <bit>
#include <memory>
#include <optional>

#include "base/format.h"

namespace nimbo {
namespace {

using Decoder = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

Decoder new_decoder() { return {ZSTD_createDCtx(), ZSTD_freeDCtx}; }

/// The window that the frame at the start of `file` asks for, as RFC 8878 lays out its header;
/// nothing when that header is not all there.
std::optional<uint64_t> window_asked_for(std::string_view file) {
  constexpr std::string_view kMagic = "\x28\xb5\x2f\xfd";
  if (file.size() < kMagic.size() + 2 || !file.starts_with(kMagic)) return std::nullopt;
  // A frame of a single segment is unpacked in a window of its content's size.
  if (static_cast<uint8_t>(file[kMagic.size()]) & 0x20) {
    const unsigned long long size = ZSTD_getFrameContentSize(file.data(), file.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    return size;
  }
  const auto descriptor = static_cast<uint8_t>(file[kMagic.size() + 1]);
  const uint64_t base = uint64_t{1} << (10 + (descriptor >> 3));
  return base + base / 8 * (descriptor & 7);
}

ZstdError error_of(size_t code) {
  return ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge
             ? ZstdError::WindowTooLarge
             : ZstdError::Damaged;
}

}  // namespace

std::string window_too_large_text() {
  return fmt::format("zstd 窗口超过 {} MiB 上限", kMaxZstdWindowBytes / kMiB);
}

Result<void, ZstdError> zstd_decode_capped(
    const ByteSource& source, size_t max_bytes,
    const std::function<void(std::string_view piece)>& sink) {
  const Decoder decoder = new_decoder();
  if (!decoder) return fail(ZstdError::Damaged);
  ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, std::countr_zero(kMaxZstdWindowBytes));

  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  size_t room = max_bytes;
  for (std::string_view piece = source(); !piece.empty(); piece = source()) {
    // The decoder leaves a frame's last byte unread until all its output has been taken.
    for (ZSTD_inBuffer in{piece.data(), piece.size(), 0}; in.pos < in.size;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const size_t awaited = ZSTD_decompressStream(decoder.get(), &out, &in);
      if (ZSTD_isError(awaited)) return fail(error_of(awaited));
      if (out.pos > room) return fail(ZstdError::TooLarge);
      room -= out.pos;
      sink({buffer.data(), out.pos});
      if (awaited == 0) return {};
    }
  }
  return fail(ZstdError::Damaged);
}

Result<ZstdContent, ZstdError> zstd_decode_at_once(std::string_view file, size_t max_bytes) {
  const std::optional<uint64_t> window = window_asked_for(file);
  if (!window) return fail(ZstdError::Damaged);
  if (*window > kMaxZstdWindowBytes) return fail(ZstdError::WindowTooLarge);
  const size_t frame_size = ZSTD_findFrameCompressedSize(file.data(), file.size());
  const Decoder decoder = new_decoder();
  if (ZSTD_isError(frame_size) || !decoder) return fail(ZstdError::Damaged);

  ZstdContent content{std::make_unique_for_overwrite<char[]>(max_bytes)};
  const size_t size =
      ZSTD_decompressDCtx(decoder.get(), content.bytes.get(), max_bytes, file.data(), frame_size);
  if (ZSTD_getErrorCode(size) == ZSTD_error_dstSize_tooSmall) return fail(ZstdError::TooLarge);
  if (ZSTD_isError(size)) return fail(ZstdError::Damaged);
  content.size = size;
  return content;
}

}  // namespace nimbo
