#pragma once

// Fanning out blocking work. Both forms return only when every thread has been joined, so the work
// may borrow from the caller. Work must heed its stop token; an exception from it reaches the
// caller.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace nimbo {

/// Calls `work(index)` for each index below `count`, in rising order, on at most `max_workers`
/// threads, the caller's included. After a stop request no further index is begun.
void for_each_parallel(size_t count, size_t max_workers, std::stop_token stop,
                       const std::function<void(size_t index)>& work);

template <typename T>
struct RaceWinner {
  size_t index;
  T value;
};

/// Runs `attempt(index, stop) -> Result<T, Error>` for each index below `count`, all at once up to
/// `max_workers`. The first success wins and stops the others. Without one, gives the errors of the
/// attempts that ran, in index order.
template <typename Attempt,
          typename Outcome = std::invoke_result_t<Attempt&, size_t, std::stop_token>,
          typename T = typename Outcome::value_type, typename Error = typename Outcome::error_type>
Result<RaceWinner<T>, std::vector<Error>> race(size_t count, Attempt attempt,
                                               std::stop_token stop = {}, size_t max_workers = 32) {
  std::stop_source decided;
  const std::stop_callback pass_on(stop, [&] { decided.request_stop(); });
  std::mutex mutex;
  std::optional<RaceWinner<T>> winner;
  std::vector<std::optional<Error>> failures(count);

  for_each_parallel(count, max_workers, decided.get_token(), [&](size_t index) {
    Outcome outcome = attempt(index, decided.get_token());
    if (!outcome) {
      failures[index] = std::move(outcome).error();
      return;
    }
    const std::lock_guard lock(mutex);
    if (!winner) winner.emplace(index, *std::move(outcome));
    decided.request_stop();
  });

  if (winner) return *std::move(winner);
  std::vector<Error> errors;
  for (auto& failure : failures) {
    if (failure) errors.push_back(*std::move(failure));
  }
  return fail(std::move(errors));
}

}  // namespace nimbo
