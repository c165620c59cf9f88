// The fuzzer's entry point: every kOpBytes bytes of the input are one model
// operation. A difference from the reference model aborts, so libFuzzer
// keeps the input as a crash; the sanitizers and the leak check do the rest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Harness.h"
#include "Operations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<kelvane_model::Op> ops = kelvane_model::DecodeOps(data, size);
  const std::string error = kelvane_model::RunSequence(ops);
  if (!error.empty()) {
    std::fprintf(stderr, "differs from the model: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}
