#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "base/guarded.h"

namespace nimbo {

void for_each_parallel(size_t count, size_t max_workers, std::stop_token stop,
                       const std::function<void(size_t index)>& work) {
  std::atomic<size_t> next = 0;
  Guarded<std::exception_ptr> thrown;
  const auto take_work = [&] {
    try {
      for (size_t index; !stop.stop_requested() && (index = next++) < count;) work(index);
    } catch (...) {
      next = count;
      thrown.set(std::current_exception());
    }
  };

  std::vector<std::jthread> others;
  try {
    while (others.size() + 1 < std::min(count, max_workers)) others.emplace_back(take_work);
  } catch (const std::system_error&) {
    // Short of threads: those that we have do all the work.
  }
  take_work();
  others.clear();

  if (const std::exception_ptr exception = thrown.get()) std::rethrow_exception(exception);
}

}  // namespace nimbo
