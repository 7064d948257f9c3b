// Commits one fault that the sanitizers catch, so that a test can see the lab fail on their report:
//
//     fault_driver use-after-free | signed-overflow | leak | data-race

#include <limits>
#include <memory>
#include <string_view>
#include <thread>

namespace {

// Volatile, so that the optimiser neither sees the fault nor drops it.
int* volatile kept;

[[gnu::noinline]] int use_after_free() {
  auto owner = std::make_unique<int>(1);
  kept = owner.get();
  owner.reset();
  return *kept;
}

[[gnu::noinline]] int signed_overflow(int addend) {
  volatile int largest = std::numeric_limits<int>::max();
  return largest + addend;
}

// On a thread that ends, lest a copy of the address stay behind on the stack.
int leak() {
  std::jthread([] {
    kept = std::make_unique<int[]>(1000).release();
    kept = nullptr;
  });
  return 0;
}

// Two threads write one value without a lock.
int data_race() {
  int shared = 0;
  {
    std::jthread other([&shared] { shared = 1; });
    shared = 2;
  }
  return shared;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view fault = argc == 2 ? argv[1] : "";
  if (fault == "use-after-free") return use_after_free();
  if (fault == "signed-overflow") return signed_overflow(argc);
  if (fault == "leak") return leak();
  if (fault == "data-race") return data_race();
  return 2;
}
