#pragma once

// What the engine said of documents and of single nodes, remembered from one start to the next, so
// that a list judged once costs no judgement again. Verdicts hold only for the executable that gave
// them: another one, or the same file rebuilt, starts afresh.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// The engine's word on one node: nothing when it took it, else its reason.
using NodeVerdict = std::optional<std::string>;

/// Whether the engine's `reason` is that the node that it names dials through a `dialer-proxy`
/// that it did not find: the word of a document that lacks the hop, not of the node.
bool names_missing_dialer(std::string_view reason);

/// Kept in one file, read on first use and written by `save`, which stays within what it reads
/// back: reasons are cut short, and the oldest verdicts go first. Thread-safe.
class EngineVerdicts {
 public:
  /// Keeps its verdicts in `path`; nothing is read yet.
  explicit EngineVerdicts(std::string path);

  /// Makes the verdicts those of `binary`, forgetting all of another executable's.
  void use_engine(const std::string& binary);

  /// The verdict on the node that the document writes as `node` (its mapping in JSON); nothing
  /// when the engine has not judged it.
  std::optional<NodeVerdict> node(std::string_view node) const;
  void record_node(std::string_view node, NodeVerdict verdict);
  /// Whether the engine has refused any node: else no document need be searched for one.
  bool refused_any_node() const;

  /// Whether the engine has taken exactly these bytes.
  bool took_document(std::string_view config) const;
  void record_document_taken(std::string_view config);

  /// Forgets that the engine took `config`: a judge that could not tell let it pass.
  void forget_document(std::string_view config);

  /// Writes the file when something changed since it was read or last written. Each verdict is
  /// the engine's own, so a settling that failed or ran out of time saves what it learnt too.
  void save();

 private:
  struct Entry {
    NodeVerdict verdict;
    uint64_t age;  ///< Larger is newer.
  };

  void load_locked() const;
  void put_locked(std::string key, NodeVerdict verdict) const;
  void trim_locked() const;

  const std::string path_;
  mutable std::mutex mutex_;  ///< Guards all below.
  mutable bool loaded_ = false;
  mutable std::string engine_;
  mutable std::map<std::string, Entry, std::less<>> nodes_;
  mutable std::map<uint64_t, std::string> by_age_;  ///< The keys of `nodes_`, oldest first.
  mutable uint64_t next_age_ = 0;
  mutable size_t node_bytes_ = 0;               ///< What `nodes_` take in the file, about.
  mutable std::vector<std::string> documents_;  ///< Newest last.
  mutable size_t refused_nodes_ = 0;
  mutable bool changed_ = false;
};

}  // namespace nimbo
