#include "openwrt/update/package_download.h"

#include <algorithm>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"
#include "net/http.h"
#include "openwrt/update/package_contents.h"
#include "openwrt/update/staging_room.h"
#include "openwrt/update/update_progress.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"nimbo_openwrt::update"};

constexpr uint64_t kMaxPackageBytes = 128 * kMiB;
constexpr uint64_t kDownloadShare = 90;  // of the progress bar
constexpr size_t kChecksumDigits = 64;
constexpr Seconds kStallLimit = 30s;  // So that a silent server cannot hold the update.

// As many of the first bytes as `vet_payload` reads.
constexpr size_t kHeadBytes = 32;

struct Package {
  UniqueFd file;
  uint64_t size = 0;
  std::string head;
  std::string sha256;
};

HttpRequest request_for(std::string url, Seconds timeout) {
  return {.url = std::move(url),
          .headers = {{"User-Agent", std::string(kApplicationMember)}},
          .timeout = timeout,
          .stall_timeout = kStallLimit,
          .https_only = true,
          .max_body_bytes = kMaxPackageBytes};
}

/// Writes the progress whenever the figure that the page shows changes.
class DownloadProgress {
 public:
  void report(uint64_t received, std::optional<uint64_t> announced) {
    if (announced.value_or(0) > 0) {
      const uint64_t percent = std::min(received * kDownloadShare / *announced, kDownloadShare);
      if (percent > 0) show(int(percent), "luci_upd_downloading", percent);
    } else {
      show(kDownloadShare / 2, "luci_upd_downloading_mb", received / kMiB);
    }
  }

 private:
  void show(int percent, std::string_view key, uint64_t figure) {
    if (std::exchange(shown_, figure) == figure) return;
    write_update_progress(percent, "downloading", key, {fmt::to_string(figure)});
  }

  std::optional<uint64_t> shown_;
};

uint64_t mebibytes_up(uint64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

/// The package and the room for it, in MiB.
std::unexpected<UpdateError> no_room(uint64_t bytes, uint64_t room) {
  return fail_update("luci_upd_no_room", mebibytes_up(bytes), room / kMiB);
}

UpdateResult<void> check_head(const HttpResponse& head, uint64_t room) {
  if (!head.is_success()) return fail_update_text("HTTP {}", http_status_text(head.status));
  const uint64_t announced = head.content_length.value_or(0);
  if (announced > kMaxPackageBytes) return fail_update("luci_upd_too_large", announced / kMiB);
  if (announced > room) return no_room(announced, room);
  return {};
}

UpdateResult<Package> download(const std::string& url) {
  Package package;
  const std::string directory = temp_directory();
  if (IoResult<UniqueFd> file = create_unnamed_file(directory)) {
    package.file = *std::move(file);
  } else {
    return fail_update_text("store package: {}", file.error());
  }
  const uint64_t room = staging_room(directory, read_file("/proc/meminfo").value_or(""));
  LOG_INFO(kLog, "[update_apply] 暂存目录可容纳 dir={} room_mb={}", directory, room / kMiB);
  std::optional<IoError> store_error;
  Sha256 hash;
  DownloadProgress progress;
  std::optional<uint64_t> announced;
  UpdateResult<void> verdict;

  const auto on_head = [&](const HttpResponse& head) {
    verdict = check_head(head, room);
    announced = head.content_length;
    return verdict.has_value();
  };
  const auto on_data = [&](std::string_view piece) {
    // A package of no announced length is refused once it outgrows the room.
    if (package.size + piece.size() > room) {
      verdict = no_room(package.size + piece.size(), room);
      return false;
    }
    if (const IoResult<void> stored = write_all(package.file.get(), piece); !stored) {
      store_error = stored.error();
      return false;
    }
    package.head += piece.substr(0, kHeadBytes - std::min(package.head.size(), kHeadBytes));
    package.size += piece.size();
    hash.update(piece);
    progress.report(package.size, announced);
    return true;
  };
  const HttpResult answer = http_stream(request_for(url, 600s), {on_head, on_data});

  TRY(verdict);
  if (store_error) return fail_update_text("store package: {}", *store_error);
  if (!answer) {
    const HttpError& error = answer.error();
    if (error.kind == HttpErrorKind::TooLarge) return fail_update("luci_upd_oversize");
    const bool body_had_begun = error.status / 100 == 2;
    return fail_update_text("{}: {}", body_had_begun ? "read body" : "get", error.text);
  }
  if (package.size == 0) return fail_update("luci_upd_empty_body");
  package.sha256 = hex_encode(hash.finish());
  return package;
}

/// The first word of the first line, as `sha256sum` writes it.
std::optional<std::string> fetch_checksum(const std::string& package_url) {
  HttpRequest request = request_for(package_url + ".sha256", 15s);
  request.max_body_bytes = kMiB;
  const HttpResult answer = http_fetch(request);
  if (!answer || !answer->is_success()) return std::nullopt;

  const auto words = split_whitespace(split(answer->body, '\n').front());
  if (words.empty() || words[0].size() != kChecksumDigits || !hex_decode(words[0])) {
    return std::nullopt;
  }
  return std::string(words[0]);
}

UpdateResult<void> vet_payload(const Package& package) {
  if (package.size < kMinExecutableBytes) {
    return fail_update_text("downloaded payload too small ({} bytes), refused", package.size);
  }
  for (const std::string_view page_start : {"<!doctype", "<html", "<?xml"}) {
    if (starts_with_ignore_ascii_case(strip_bom(package.head), page_start)) {
      return fail_update_text("downloaded payload is HTML/XML (likely an error page), refused");
    }
  }
  return {};
}

}  // namespace

UpdateResult<UniqueFd> download_verified_package(const std::string& url) {
  Package package = TRY(download(url));
  LOG_INFO(kLog, "[update_apply] 下载完成，校验 sha256 bytes={}", package.size);
  write_update_progress(92, "downloading", "luci_upd_verifying");

  const std::optional<std::string> expected = fetch_checksum(url);
  TRY(vet_payload(package));
  if (!expected) return fail_update("luci_upd_no_sha256");
  if (!equals_ignore_ascii_case(*expected, package.sha256)) {
    return fail_update_text("sha256 mismatch (expected {}, got {}), install aborted", *expected,
                            package.sha256);
  }
  return std::move(package.file);
}

}  // namespace nimbo
