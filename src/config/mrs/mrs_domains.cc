// Domains are stored as a trie of the reversed names, its nodes numbered breadth-first. For each
// node in turn `shape` holds one 0 per child and then a 1. The k-th 0 is node k + 1, reached by
// `labels[k]`. A set bit in `leaves` marks a node that ends a name.

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/utf8.h"
#include "config/mrs/mrs_payload.h"

namespace nimbo {
namespace {

// Names share their endings, so a small forged trie could spell out terabytes.
constexpr size_t kMaxNameSize = 1024;
constexpr size_t kMaxTotalNameSize = 64 * kMiB;

/// Bits in big-endian 64-bit words, each counted from its least significant end.
struct BitArray {
  std::string_view words;

  size_t size() const { return words.size() * 8; }
  /// False past the end.
  bool operator[](size_t index) const {
    return index < size() && (words[index / 64 * 8 + 7 - index % 64 / 8] >> index % 8 & 1);
  }
};

struct Trie {
  BitArray leaves;
  BitArray shape;
  std::string_view labels;
};

/// Where the walk stands at one depth. Going depth-first, it meets the nodes of each depth in the
/// order in which they are stored, so it needs no index of the nodes.
struct Level {
  size_t node = 0;
  size_t bit = 0;
  bool has_wildcard = false;  ///< "+." and this node's name is stored too.
};

/// The first node of every depth. Success means that the walk stays within the arrays.
MrsResult<std::vector<Level>> find_levels(const Trie& trie) {
  std::vector<Level> levels;
  size_t bit = 0;
  size_t children = 0;
  for (size_t node = 0; node <= children;) {
    if (levels.size() > kMaxNameSize) return fail(MrsDecodeError::BadPayload);
    levels.push_back({node, bit});
    for (const size_t last_node = children; node <= last_node; ++bit) {
      ++(trie.shape[bit] ? node : children);
      if (bit >= trie.shape.size() || children > trie.labels.size()) {
        return fail(MrsDecodeError::BadPayload);
      }
    }
  }
  return levels;
}

std::string reversed(std::string_view text) {
  std::u32string characters = decode_utf8(text);
  std::ranges::reverse(characters);
  return encode_utf8(characters);
}

void keep_smallest(std::set<std::string>& names, std::string name, size_t limit) {
  names.insert(std::move(name));
  if (names.size() > limit) names.erase(std::prev(names.end()));
}

MrsResult<std::set<std::string>> walk(const Trie& trie, size_t limit) {
  std::vector<Level> levels = TRY(find_levels(trie));
  std::set<std::string> names;
  std::string path;
  size_t total_size = 0;
  while (true) {
    Level& level = levels[path.size()];
    if (const size_t bit = level.bit++; !trie.shape[bit]) {
      path.push_back(trie.labels[bit - level.node]);
      continue;
    }
    if (path.empty()) return names;

    if (trie.leaves[level.node]) {
      if (path.ends_with(".+")) levels[path.size() - 2].has_wildcard = true;
      if (!level.has_wildcard) keep_smallest(names, reversed(path), limit);
      total_size += path.size();
      if (total_size > kMaxTotalNameSize) return fail(MrsDecodeError::BadPayload);
    }
    level = {level.node + 1, level.bit};
    path.pop_back();
  }
}

}  // namespace

MrsResult<std::vector<std::string>> mrs_read_domains(MrsCursor& cursor, size_t limit) {
  Trie trie;
  trie.leaves.words = TRY(cursor.read_array(8));
  trie.shape.words = TRY(cursor.read_array(8));
  trie.labels = TRY(cursor.read_array(1));
  const std::set<std::string> names = TRY(walk(trie, limit));
  return std::vector(names.begin(), names.end());
}

}  // namespace nimbo
