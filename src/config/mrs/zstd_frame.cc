#include "config/mrs/zstd_frame.h"

#include <zstd.h>

#include <memory>
#include <string>

namespace nimbo {
namespace {

// A frame says how much memory its decoder needs. Published rule sets ask for 8 MiB.
constexpr int kMaxWindowLog = 25;

}  // namespace

bool zstd_decode_capped(const ByteSource& source, size_t max_bytes,
                        const std::function<void(std::string_view piece)>& sink) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> decoder(ZSTD_createDCtx(),
                                                                     ZSTD_freeDCtx);
  if (!decoder) return false;
  ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, kMaxWindowLog);

  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  size_t room = max_bytes;
  for (std::string_view piece = source(); !piece.empty(); piece = source()) {
    // The decoder leaves a frame's last byte unread until all its output has been taken.
    for (ZSTD_inBuffer in{piece.data(), piece.size(), 0}; in.pos < in.size;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      const size_t awaited = ZSTD_decompressStream(decoder.get(), &out, &in);
      if (ZSTD_isError(awaited) || out.pos > room) return false;
      room -= out.pos;
      sink({buffer.data(), out.pos});
      if (awaited == 0) return true;
    }
  }
  return false;
}

}  // namespace nimbo
