#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/guarded.h"
#include "config/geo/geo_catalogue.h"

namespace nimbo {

struct DownloadProgress {
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;  ///< 0 when the server declared no length.
};

struct GeoDownload {
  const GeoAssetSpec& asset;
  std::string url;
  std::string target;
  std::string temporary;  ///< Empty: "{target}.{process id}.downloading".
  std::string proxy;      ///< One that is empty or unusable means a direct download.
  Millis timeout = 180s;
  Millis connect_timeout = 10s;
  Millis stall_timeout = 30s;  ///< So that a silent server cannot hold the download.
  Guarded<DownloadProgress>* progress = nullptr;
};

struct GeoDownloadError {
  enum class Kind {
    Network,
    Status,
    DeclaredTooLarge,
    TooLarge,
    LengthMismatch,
    Write,
    Content,
    Install,  ///< The file was sound but could not be put in place.
  };

  Kind kind;
  std::string text;
  int status = 0;
  DownloadProgress reached;
};

/// Streams one file to its temporary name, validates it and renames it over the target. Gives its
/// size. After any failure the target is as it was and the temporary file is gone.
Result<uint64_t, GeoDownloadError> download_geo_file(const GeoDownload& download,
                                                     std::stop_token stop = {});

}  // namespace nimbo
