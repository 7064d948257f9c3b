#include "engine/output_ring.h"

#include <algorithm>

namespace nimbo {

void OutputRing::push(std::string line) {
  const std::lock_guard lock(mutex_);
  if (lines_.size() == kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
  ++total_;
}

void OutputRing::clear() {
  const std::lock_guard lock(mutex_);
  lines_.clear();
}

uint64_t OutputRing::total() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

std::vector<std::string> OutputRing::since(uint64_t cursor) const {
  const std::lock_guard lock(mutex_);
  return newest(total_ - std::min(cursor, total_));
}

std::vector<std::string> OutputRing::tail(size_t count) const {
  const std::lock_guard lock(mutex_);
  return newest(count);
}

std::vector<std::string> OutputRing::newest(uint64_t count) const {
  return {lines_.end() - ptrdiff_t(std::min<uint64_t>(count, lines_.size())), lines_.end()};
}

}  // namespace nimbo
