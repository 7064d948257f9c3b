#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace nimbo {

using TextList = std::vector<std::string>;
using NameSet = std::unordered_set<std::string>;

/// Searches from the start: for short lists. What grows with the nodes belongs in a NameSet.
template <typename Texts>
bool is_listed(const Texts& texts, std::string_view text) {
  return std::ranges::find(texts, text) != std::ranges::end(texts);
}

/// Appends `text` unless it is empty or listed already.
inline void append_new(TextList& list, std::string_view text) {
  if (!text.empty() && !is_listed(list, text)) list.emplace_back(text);
}

template <typename Texts>
void append_all(TextList& list, const Texts& texts) {
  list.insert(list.end(), std::ranges::begin(texts), std::ranges::end(texts));
}

}  // namespace nimbo
