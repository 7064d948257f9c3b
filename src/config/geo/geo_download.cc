#include "config/geo/geo_download.h"

#include <unistd.h>

#include <limits>
#include <optional>

#include "base/atomic_file.h"
#include "base/format.h"
#include "config/geo/geo_directory.h"
#include "net/http.h"

namespace nimbo {
namespace {

using Kind = GeoDownloadError::Kind;

/// One attempt. Its temporary file goes with it, unless `install` succeeds.
class Transfer {
 public:
  using Outcome = Result<void, GeoDownloadError>;

  explicit Transfer(const GeoDownload& download) : download_(download) { publish_progress(); }

  uint64_t size() const { return reached_.bytes_done; }

  Outcome receive(std::stop_token stop) {
    const HttpRequest request{.url = download_.url,
                              .proxy = is_usable_proxy(download_.proxy) ? download_.proxy : "",
                              .timeout = download_.timeout,
                              .connect_timeout = download_.connect_timeout,
                              .stall_timeout = download_.stall_timeout,
                              .max_body_bytes = std::numeric_limits<int64_t>::max()};
    Outcome taken;
    const HttpSink sink{
        .on_head = [&](const HttpResponse& head) { return (taken = take_head(head)).has_value(); },
        .on_data = [&](std::string_view piece) { return (taken = take_piece(piece)).has_value(); }};
    const HttpResult response = http_stream(request, sink, stop);
    TRY(taken);
    if (!response) return failure(Kind::Network, response.error().text);
    if (reached_.bytes_total != 0 && reached_.bytes_total != size()) {
      return failure(Kind::LengthMismatch, fmt::format("收到 {} 字节，Content-Length 声明 {}",
                                                       size(), reached_.bytes_total));
    }
    return {};
  }

  Outcome install() {
    if (const auto valid = validate_geo_file(download_.asset, file_->temporary_path()); !valid) {
      return failure(Kind::Content, valid.error());
    }
    if (const auto committed = file_->commit(); !committed) return failure(committed.error());
    return {};
  }

 private:
  Outcome take_head(const HttpResponse& head) {
    status_ = head.status;
    if (!head.is_success()) return failure(Kind::Status, fmt::format("HTTP {}", head.status));
    reached_.bytes_total = head.content_length.value_or(0);
    if (reached_.bytes_total > download_.asset.max_size) {
      return failure(
          Kind::DeclaredTooLarge,
          fmt::format("声明体积 {} 超出上限 {}", reached_.bytes_total, download_.asset.max_size));
    }
    publish_progress();

    std::string temporary = download_.temporary;
    if (temporary.empty()) {
      temporary = fmt::format("{}.{}.downloading", download_.target, ::getpid());
    }
    auto file =
        AtomicFile::create(download_.target, {.mode = kGeoFileMode, .temporary_path = temporary});
    if (!file) return failure(file.error());
    file_.emplace(*std::move(file));
    return {};
  }

  Outcome take_piece(std::string_view piece) {
    if (size() + piece.size() > download_.asset.max_size) {
      return failure(Kind::TooLarge, fmt::format("响应超出体积上限 {}", download_.asset.max_size));
    }
    if (const auto written = file_->write(piece); !written) return failure(written.error());
    reached_.bytes_done += piece.size();
    publish_progress();
    return {};
  }

  void publish_progress() {
    if (download_.progress) download_.progress->set(reached_);
  }

  Outcome failure(Kind kind, std::string text) const {
    return fail(GeoDownloadError{kind, std::move(text), status_, reached_});
  }

  Outcome failure(const WriteError& error) const {
    return failure(error.step == WriteError::Step::Rename ? Kind::Install : Kind::Write,
                   error.to_string());
  }

  const GeoDownload& download_;
  std::optional<AtomicFile> file_;
  DownloadProgress reached_;
  int status_ = 0;
};

}  // namespace

Result<uint64_t, GeoDownloadError> download_geo_file(const GeoDownload& download,
                                                     std::stop_token stop) {
  const std::string dir(parent_path(download.target));
  (void)create_real_directory(dir);
  remove_abandoned_downloads(dir, download.asset.name);

  Transfer transfer(download);
  TRY(transfer.receive(stop));
  TRY(transfer.install());
  return transfer.size();
}

}  // namespace nimbo
