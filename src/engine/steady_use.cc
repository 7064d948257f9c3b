#include "engine/steady_use.h"

#include <algorithm>
#include <vector>

namespace nimbo {

void SteadyUse::note(Instant now, std::optional<Millis> cpu) {
  if (!cpu || waits_ > 0 || waited_) {
    waited_ = false;
    window_.reset();
    if (cpu && waits_ == 0) window_ = Look{now, *cpu};
    return;
  }
  if (!window_) {
    window_ = Look{now, *cpu};
    return;
  }
  const Millis span = std::chrono::duration_cast<Millis>(now - window_->at);
  if (span < kProgressWindow) return;
  shares_.push_back(static_cast<int>((*cpu - window_->cpu) * 1000 / span));
  if (shares_.size() > kWindows) shares_.pop_front();
  window_ = Look{now, *cpu};
}

void SteadyUse::begin_wait() {
  ++waits_;
  waited_ = true;
}

void SteadyUse::end_wait() {
  --waits_;
  waited_ = true;
}

int SteadyUse::per_mille() const {
  if (shares_.empty()) return 0;
  std::vector<int> sorted(shares_.begin(), shares_.end());
  std::ranges::sort(sorted);
  return sorted[sorted.size() / 2];
}

ProgressSource beyond_steady_use(ProgressSource source, int per_mille) {
  if (per_mille <= 0) return source;
  per_mille += std::max(per_mille / 4, 1000 / kLeastProgressShare);
  return [source = std::move(source), per_mille, since = Clock::now()]() -> std::optional<Millis> {
    const std::optional<Millis> cpu = source();
    if (!cpu) return std::nullopt;
    return *cpu - std::chrono::duration_cast<Millis>(Clock::now() - since) * per_mille / 1000;
  };
}

}  // namespace nimbo
