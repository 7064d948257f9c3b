#include "base/parallel.h"

#include <set>
#include <thread>

#include "base/guarded.h"
#include "support/assertions.h"

namespace nimbo {
namespace {

TEST(ForEachParallel, DoesAllTheWorkOnFewThreads) {
  std::vector<int> done(200);
  Guarded<std::set<std::thread::id>> threads;
  for_each_parallel(done.size(), 3, {}, [&](size_t index) {
    ++done[index];
    threads.lock()->insert(std::this_thread::get_id());
  });
  EXPECT_THAT(done, testing::Each(1));
  EXPECT_LE(threads.get().size(), 3u);
}

TEST(ForEachParallel, HandsAnExceptionToTheCaller) {
  EXPECT_THROW(for_each_parallel(8, 4, {}, [](size_t) { throw std::bad_alloc(); }), std::bad_alloc);
}

TEST(Race, TheFirstSuccessStopsTheRest) {
  const auto winner = race(3, [](size_t index, std::stop_token stop) -> TextResult<std::string> {
    if (index == 0) sleep_for(1000s, stop);
    if (index == 1) return fail("refused");
    return fmt::format("answer {}", index);
  });
  EXPECT_EQ(winner.value().value, "answer 2");
}

TEST(Race, WithoutASuccessGivesEveryError) {
  const auto outcome =
      race(3, [](size_t index, std::stop_token) -> Result<int, size_t> { return fail(index); });
  EXPECT_THAT(outcome.error(), testing::ElementsAre(0, 1, 2));
}

}  // namespace
}  // namespace nimbo
