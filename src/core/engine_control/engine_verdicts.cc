#include "core/engine_control/engine_verdicts.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
constexpr size_t kMaxNodes = 20'000;  ///< A few lists of the largest size that a panel sends.
constexpr size_t kMaxDocuments = 8;
constexpr size_t kMaxFileBytes = 4 * kMiB;

/// Same file, same content: a rebuilt or replaced executable has another size, time or inode.
std::string engine_identity(const std::string& binary) {
  const auto info = file_info(binary);
  if (!info) return {};
  return fmt::format("{}|{}|{}|{}|{}", binary, info->device, info->inode, info->size,
                     info->modified_ns);
}

std::string key_of(std::string_view content) { return sha256_hex16(content); }

}  // namespace

EngineVerdicts::EngineVerdicts(std::string path) : path_(std::move(path)) {}

void EngineVerdicts::load_locked() const {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  const auto text = read_file(path_, kMaxFileBytes);
  if (!text) return;
  const auto stored = parse_json(*text);
  if (!stored || !stored->is_object()) {
    LOG_WARN(kLog, "[NimboCore] 引擎判定记录读不出，从头记起 path={}", path_);
    return;
  }
  engine_ = stored->value("engine", "");
  if (const auto nodes = stored->find("nodes"); nodes != stored->end() && nodes->is_object()) {
    for (const auto& [key, reason] : nodes->items()) {
      if (reason.is_null()) nodes_.emplace(key, std::nullopt);
      if (reason.is_string() && nodes_.emplace(key, reason.get<std::string>()).second)
        ++refused_nodes_;
    }
  }
  if (const auto documents = stored->find("documents");
      documents != stored->end() && documents->is_array()) {
    for (const Json& key : *documents) {
      if (key.is_string()) documents_.push_back(key.get<std::string>());
    }
  }
}

void EngineVerdicts::use_engine(const std::string& binary) {
  const std::string identity = engine_identity(binary);
  const std::lock_guard lock(mutex_);
  load_locked();
  if (identity == engine_) return;
  if (!nodes_.empty() || !documents_.empty())
    LOG_INFO(kLog, "[NimboCore] 引擎可执行文件已变，先前的判定作废 binary={}", binary);
  engine_ = identity;
  nodes_.clear();
  refused_nodes_ = 0;
  documents_.clear();
  changed_ = true;
}

std::optional<NodeVerdict> EngineVerdicts::node(std::string_view node) const {
  const std::lock_guard lock(mutex_);
  load_locked();
  const auto found = nodes_.find(key_of(node));
  if (found == nodes_.end()) return std::nullopt;
  return found->second;
}

void EngineVerdicts::record_node(std::string_view node, NodeVerdict verdict) {
  const std::lock_guard lock(mutex_);
  load_locked();
  if (nodes_.size() >= kMaxNodes) {
    nodes_.clear();
    refused_nodes_ = 0;
  }
  auto [at, added] = nodes_.try_emplace(key_of(node), verdict);
  if (!added && at->second == verdict) return;
  if (!added && at->second) --refused_nodes_;
  if (verdict) ++refused_nodes_;
  at->second = std::move(verdict);
  changed_ = true;
}

bool EngineVerdicts::refused_any_node() const {
  const std::lock_guard lock(mutex_);
  load_locked();
  return refused_nodes_ > 0;
}

bool EngineVerdicts::took_document(std::string_view config) const {
  const std::lock_guard lock(mutex_);
  load_locked();
  return std::ranges::find(documents_, key_of(config)) != documents_.end();
}

void EngineVerdicts::record_document_taken(std::string_view config) {
  const std::lock_guard lock(mutex_);
  load_locked();
  const std::string key = key_of(config);
  if (!documents_.empty() && documents_.back() == key) return;
  std::erase(documents_, key);
  documents_.push_back(key);
  if (documents_.size() > kMaxDocuments) documents_.erase(documents_.begin());
  changed_ = true;
}

void EngineVerdicts::save() {
  const std::lock_guard lock(mutex_);
  if (!changed_ || path_.empty()) return;
  Json nodes = Json::object();
  for (const auto& [key, reason] : nodes_) nodes[key] = reason ? Json(*reason) : Json();
  const Json stored = {{"engine", engine_}, {"nodes", nodes}, {"documents", documents_}};
  if (const auto written = write_file_atomically(path_, dump_json(stored)); !written) {
    LOG_WARN(kLog, "[NimboCore] 引擎判定记录写不进 path={} error={}", path_,
             written.error().to_string());
    return;
  }
  changed_ = false;
}

}  // namespace nimbo
