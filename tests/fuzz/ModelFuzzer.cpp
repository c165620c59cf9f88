// The fuzzer's entry point: every kOpBytes bytes of the input are one model
// operation. The build picks the mode (KELVANE_FUZZ_CHAOS): the exact mode
// compares every answer with the reference model; the chaos mode arms hooks
// inside the library's calls out and checks invariants. A difference or a
// broken invariant aborts, so libFuzzer keeps the input as a crash; the
// sanitizers and the leak check do the rest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Harness.h"
#include "Operations.h"

namespace {

#if KELVANE_FUZZ_CHAOS
constexpr kelvane_model::Mode kMode = kelvane_model::Mode::kChaos;
constexpr const char* kFailure = "breaks an invariant";
#else
constexpr kelvane_model::Mode kMode = kelvane_model::Mode::kExact;
constexpr const char* kFailure = "differs from the model";
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<kelvane_model::Op> ops = kelvane_model::DecodeOps(data, size, kMode);
  const std::string error = kelvane_model::RunSequence(ops, kMode);
  if (!error.empty()) {
    // The operations, so that a kept input can be read without a decoder.
    for (std::size_t i = 0; i < ops.size(); ++i)
      std::fprintf(stderr, "  %zu %s\n", i, kelvane_model::Describe(ops[i]).c_str());
    std::fprintf(stderr, "%s: %s\n", kFailure, error.c_str());
    std::abort();
  }
  return 0;
}
