// Feeds a fuzz target every file of a corpus folder, whole and cut short at many places.

#include <cstdint>
#include <vector>

#include "base/files.h"
#include "base/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void replay(std::string_view input) {
  const size_t stride = input.size() / 256 + 1;
  for (size_t cut = 0; cut <= input.size(); cut += stride) {
    // A copy of the exact size, so that a sanitizer sees a read past its end.
    const std::vector<uint8_t> bytes(input.begin(), input.end() - cut);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string corpus = argc == 2 ? argv[1] : "";
  const auto names = nimbo::list_directory(corpus);
  if (!names || names->empty()) {
    fmt::print(stderr, "usage: {} CORPUS, a folder with at least one input\n", argv[0]);
    return 2;
  }
  for (const std::string& name : *names) {
    fmt::print(stderr, "{}\n", name);
    replay(nimbo::read_file(nimbo::join_path(corpus, name)).value());
  }
}
