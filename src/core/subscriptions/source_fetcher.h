#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "net/http.h"
#include "node/standard_node.h"

namespace nimbo {

class Settings;

/// A subscription besides the panel's: one of the operator's, or of the user's.
struct AddedSource {
  std::string url;
  bool use_proxy = false;  ///< Through the local proxy, when there is one.
  HttpHeaders headers;
};

/// Why a source gave no node list.
struct SourceFetchError {
  SourceFetchError(std::string text, std::optional<CoreError> broken_answer = std::nullopt)
      : text(std::move(text)), broken_answer(std::move(broken_answer)) {}

  std::string text;  ///< "拉取超时", or the fetcher's error.
  /// For an answer that broke off: its `broken_answer_error`.
  std::optional<CoreError> broken_answer;

  const std::string& to_string() const { return text; }
};

/// The list may be empty.
using SourceFetchResult = Result<std::vector<StandardNode>, SourceFetchError>;

/// Downloads added sources, each within a time limit. Thread-safe.
class SourceFetcher {
 public:
  /// The mixed port of this process's engine; nothing while that is not running.
  using EnginePort = std::function<std::optional<uint16_t>()>;

  explicit SourceFetcher(const Settings& settings, EnginePort engine_port = {}, Millis limit = 12s)
      : settings_(settings), engine_port_(std::move(engine_port)), limit_(limit) {}

  /// The port of a local proxy in another process. It wins over the engine's; 0 withdraws it.
  void set_external_proxy_port(uint16_t port) { external_proxy_port_ = port; }
  /// The local proxy's address; empty when there is none.
  std::string extra_fetch_proxy_url() const;

  SourceFetchResult fetch_single_source(const AddedSource& source) const;
  /// One result for each source, in their order.
  std::vector<SourceFetchResult> fetch_user_sources_parallel(
      std::span<const AddedSource> sources) const;

 private:
  SourceFetchResult fetch(const AddedSource& source, const std::string& proxy) const;

  const Settings& settings_;
  const EnginePort engine_port_;
  const Millis limit_;
  std::atomic<uint16_t> external_proxy_port_ = 0;
};

}  // namespace nimbo
