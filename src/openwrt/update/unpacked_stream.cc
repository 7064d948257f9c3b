#include "openwrt/update/unpacked_stream.h"

#include <poll.h>
#include <unistd.h>

#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::update"};

constexpr Clock::duration kUnpackLimit = 10min;

std::unexpected<UpdateError> unpack_failure(std::string_view reason) {
  LOG_WARN(kLog, "[update_apply] 解压更新包失败 error={}", reason);
  return fail_update("luci_upd_decompress_failed");
}

IoResult<void> rewind(int file) {
  if (::lseek(file, 0, SEEK_SET) < 0) return fail_errno();
  return {};
}

}  // namespace

UnpackedStream::UnpackedStream(int package, std::optional<Child> gzip, UniqueFd output)
    : package_(package),
      gzip_(std::move(gzip)),
      output_(std::move(output)),
      deadline_(Clock::now() + kUnpackLimit) {}

UpdateResult<UnpackedStream> UnpackedStream::open(int package) {
  char magic[2] = {};
  const ssize_t read = ::pread(package, magic, sizeof magic, 0);
  if (read < 0) return fail_update_text("read package: {}", IoError{});
  if (const IoResult<void> rewound = rewind(package); !rewound) {
    return fail_update_text("read package: {}", rewound.error());
  }
  if (std::string_view(magic, size_t(read)) != "\x1F\x8B") return UnpackedStream(package, {}, {});

  IoResult<Child> gzip = Child::spawn({.argv = {"gzip", "-dc"},
                                       .input = Stdio::from(package),
                                       .output = Stdio::piped(),
                                       .error = Stdio::null()});
  if (!gzip) return unpack_failure(fmt::format("spawn gzip: {}", gzip.error()));
  UniqueFd output = gzip->take_output();
  return UnpackedStream(package, *std::move(gzip), std::move(output));
}

UpdateResult<size_t> UnpackedStream::read(std::span<char> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const size_t got = TRY(read_once(buffer.subspan(filled)));
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

UpdateResult<size_t> UnpackedStream::read_once(std::span<char> buffer) {
  if (!gzip_) {
    const IoResult<size_t> got = read_some(package_, buffer);
    if (!got) return fail_update_text("read package: {}", got.error());
    return *got;
  }
  if (!output_) return 0;
  if (!wait_ready(output_.get(), POLLIN, deadline_)) return unpack_failure("wait gzip: timed out");
  const IoResult<size_t> got = read_some(output_.get(), buffer);
  if (!got) return unpack_failure(fmt::format("read gzip: {}", got.error()));
  if (*got == 0) {
    output_.reset();
    TRY(finish_gzip());
    return 0;
  }
  unpacked_ += *got;
  if (unpacked_ > kMaxUnpackedBytes) {
    gzip_->kill();
    return unpack_failure(fmt::format("gzip 解出超过 {} MiB 上限", kMaxUnpackedBytes / kMiB));
  }
  return *got;
}

UpdateResult<void> UnpackedStream::finish_gzip() {
  const std::optional<ExitStatus> status = gzip_->wait_for(time_until(deadline_));
  if (!status) {
    gzip_->kill();
    return unpack_failure("wait gzip: timed out");
  }
  if (!status->success() || unpacked_ == 0) return unpack_failure("gzip 退出非零或空输出");
  return {};
}

}  // namespace nimbo
