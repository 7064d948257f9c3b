#pragma once

// The database behind IP-ASN rules. `work_dir` is always mihomo's work directory.

#include <atomic>
#include <cstdint>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "config/geo/geo_download.h"

namespace nimbo {

std::string asn_db_path(const std::string& work_dir);

/// Whether the file is there and large enough to be the database.
bool asn_db_present(const std::string& work_dir);

struct AsnDbStatus {
  std::string last_error;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  bool present = false;
  bool downloading = false;
};

/// Fetches the database on request. Thread-safe.
class AsnDownloader {
 public:
  /// Tries each source in turn, through `proxy` unless that is empty, and fails with the last
  /// one's error. Succeeds at once when the database is present or a download is running.
  Result<void> asn_db_download(const std::string& work_dir, const std::string& proxy);

  AsnDbStatus asn_db_status(const std::string& work_dir) const;

 private:
  Result<void> try_sources(const std::string& work_dir, const std::string& proxy);

  std::atomic<bool> downloading_ = false;
  Guarded<std::string> last_error_;
  Guarded<DownloadProgress> progress_;
};

}  // namespace nimbo
