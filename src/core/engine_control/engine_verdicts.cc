#include "core/engine_control/engine_verdicts.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_ffi::nimbo_core::engine"};
constexpr size_t kMaxNodes = 20'000;  ///< A few lists of the largest size that a panel sends.
constexpr size_t kMaxDocuments = 8;
constexpr size_t kMaxFileBytes = 4 * kMiB;
/// Of the nodes in the file, which leaves room for the rest and for the escapes of JSON.
constexpr size_t kMaxNodeBytes = 3 * kMiB;
constexpr size_t kMaxReasonChars = 240;  ///< The head of a reason says what the engine meant.
constexpr size_t kEntryBytes = 24;       ///< A key in the file, with its quotes and separators.

size_t bytes_of(const NodeVerdict& verdict) {
  return kEntryBytes + (verdict ? verdict->size() : 4);
}

NodeVerdict shortened(NodeVerdict verdict) {
  if (verdict && verdict->size() > kMaxReasonChars)
    verdict = std::string(take_chars(*verdict, kMaxReasonChars));
  return verdict;
}

/// Same file, same content: a rebuilt or replaced executable has another size, time or inode.
std::string engine_identity(const std::string& binary) {
  const auto info = file_info(binary);
  if (!info) return {};
  return fmt::format("{}|{}|{}|{}|{}", binary, info->device, info->inode, info->size,
                     info->modified_ns);
}

std::string key_of(std::string_view content) { return sha256_hex16(content); }

/// The stored verdicts, read in one pass from the parser's events. A parse into an ordered
/// document would look up each of thousands of keys among those before it, which on a router's
/// processor takes seconds; the keys of one file are distinct, as `save` writes them.
class StoredVerdicts {
 public:
  std::string engine;
  std::vector<std::pair<std::string, NodeVerdict>> nodes;  ///< Oldest first, as written.
  std::vector<std::string> documents;

  bool read(std::string_view text) { return OrderedJson::sax_parse(text, this) && top_is_object_; }

  bool null() { return value(std::nullopt); }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string& text) { return value(std::move(text)); }
  bool binary(OrderedJson::binary_t&) { return false; }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(std::string& name) {
    if (depth_ == 1) section_ = name;
    if (depth_ == 2) key_ = std::move(name);
    return true;
  }
  bool parse_error(size_t, const std::string&, const OrderedJson::exception&) { return false; }

 private:
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (depth_ == 1) section_is_object_ = object;
    ++depth_;
    return true;
  }

  /// A value of the sections that this store writes; what else a file holds is passed over.
  bool value(std::optional<std::string> text) {
    if (depth_ == 1 && section_ == "engine" && text) engine = std::move(*text);
    if (depth_ != 2) return true;
    if (section_ == "nodes" && section_is_object_)
      nodes.emplace_back(std::move(key_), std::move(text));
    if (section_ == "documents" && !section_is_object_ && text)
      documents.push_back(std::move(*text));
    return true;
  }

  size_t depth_ = 0;
  bool top_is_object_ = false;
  bool section_is_object_ = false;
  std::string section_;
  std::string key_;
};

/// Whether a stored `reason` was no word of the engine on the node: earlier probes judged a node
/// without the node that it dials through, which the document has, and took a test that a signal
/// ended, such as the kernel's killer of a router short of memory, for a refusal.
bool no_word_on_the_node(std::string_view reason) {
  const std::optional<std::string_view> signal = strip_prefix(reason, "signal: ");
  return names_missing_dialer(reason) || (signal && parse_digits<unsigned>(*signal));
}

}  // namespace

bool names_missing_dialer(std::string_view reason) {
  return reason.starts_with("proxy [") && reason.contains("] dialer-proxy [");
}

EngineVerdicts::EngineVerdicts(std::string path) : path_(std::move(path)) {}

void EngineVerdicts::load_locked() const {
  if (loaded_) return;
  loaded_ = true;
  if (path_.empty()) return;
  const auto text = read_file(path_, kMaxFileBytes);
  if (!text) return;
  StoredVerdicts stored;
  if (!stored.read(*text)) {
    LOG_WARN(kLog, "[NimboCore] 引擎判定记录读不出，从头记起 path={}", path_);
    return;
  }
  engine_ = std::move(stored.engine);
  size_t dropped = 0;
  for (auto& [key, verdict] : stored.nodes) {
    if (verdict && no_word_on_the_node(*verdict)) {
      ++dropped;
      continue;
    }
    put_locked(std::move(key), std::move(verdict));
  }
  if (dropped) {
    LOG_INFO(
        kLog,
        "[NimboCore] 略去 {} 条并非引擎对节点所作的判定（探测缺少前置跳板，或预检被信号终止），"
        "这些节点重新判定",
        dropped);
    changed_ = true;
  }
  documents_ = std::move(stored.documents);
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
  by_age_.clear();
  node_bytes_ = refused_nodes_ = 0;
  documents_.clear();
  changed_ = true;
}

void EngineVerdicts::put_locked(std::string key, NodeVerdict verdict) const {
  verdict = shortened(std::move(verdict));
  const auto found = nodes_.find(key);
  if (found != nodes_.end()) {
    node_bytes_ -= bytes_of(found->second.verdict);
    if (found->second.verdict) --refused_nodes_;
    by_age_.erase(found->second.age);
    nodes_.erase(found);
  }
  node_bytes_ += bytes_of(verdict);
  if (verdict) ++refused_nodes_;
  by_age_.emplace(next_age_, key);
  nodes_.emplace(std::move(key), Entry{std::move(verdict), next_age_++});
  trim_locked();
}

void EngineVerdicts::trim_locked() const {
  while (!by_age_.empty() && (nodes_.size() > kMaxNodes || node_bytes_ > kMaxNodeBytes)) {
    const auto oldest = nodes_.find(by_age_.begin()->second);
    node_bytes_ -= bytes_of(oldest->second.verdict);
    if (oldest->second.verdict) --refused_nodes_;
    nodes_.erase(oldest);
    by_age_.erase(by_age_.begin());
  }
}

std::optional<NodeVerdict> EngineVerdicts::node(std::string_view node) const {
  const std::lock_guard lock(mutex_);
  load_locked();
  const auto found = nodes_.find(key_of(node));
  if (found == nodes_.end()) return std::nullopt;
  return found->second.verdict;
}

void EngineVerdicts::record_node(std::string_view node, NodeVerdict verdict) {
  const std::lock_guard lock(mutex_);
  load_locked();
  std::string key = key_of(node);
  verdict = shortened(std::move(verdict));
  if (const auto found = nodes_.find(key);
      found != nodes_.end() && found->second.verdict == verdict)
    return;
  put_locked(std::move(key), std::move(verdict));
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

void EngineVerdicts::forget_document(std::string_view config) {
  const std::lock_guard lock(mutex_);
  load_locked();
  if (std::erase(documents_, key_of(config)) > 0) changed_ = true;
}

void EngineVerdicts::save() {
  const std::lock_guard lock(mutex_);
  if (!changed_ || path_.empty()) return;
  OrderedJson nodes = OrderedJson::object();
  // Each key once, oldest first: appended as they are, without the ordered object's look-up of
  // each among those before it.
  auto& members =
      static_cast<OrderedJson::object_t::Container&>(nodes.get_ref<OrderedJson::object_t&>());
  members.reserve(by_age_.size());
  for (const auto& [age, key] : by_age_) {
    const NodeVerdict& reason = nodes_.find(key)->second.verdict;
    members.emplace_back(key, reason ? OrderedJson(*reason) : OrderedJson());
  }
  const OrderedJson stored = {
      {"engine", engine_}, {"nodes", std::move(nodes)}, {"documents", documents_}};
  if (const auto written = write_file_atomically(path_, dump_json(stored)); !written) {
    LOG_WARN(kLog, "[NimboCore] 引擎判定记录写不进 path={} error={}", path_,
             written.error().to_string());
    return;
  }
  changed_ = false;
}

}  // namespace nimbo
