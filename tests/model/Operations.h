// The operation vocabulary of the model-based tests: what a host can do to the
// library, as small records that a seeded generator and a fuzzer's input
// bytes both decode into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelvane_model {

// How many objects of each kind a sequence juggles at once. Small pools make
// operations collide on the same cells often.
constexpr int kComponents = 6;   // test components
constexpr int kHosts = 3;        // platform host objects (declared by the adapter)
constexpr int kIds = 10;         // identifiers
constexpr int kGlues = 6;        // glues
constexpr int kAgents = 4;       // KorTomCell pointers kept by the host
constexpr int kTables = 3;       // KorTomInSession pointers kept by the host
constexpr int kSessions = 3;     // sessions open at once
constexpr int kValues = 3;       // objects that glues carry as values

// The kinds of operation, listed with their arguments in Operations.def.
enum class OpKind : std::uint8_t {
#define KELVANE_OPERATION(name, weight) name,
#include "Operations.def"
#undef KELVANE_OPERATION
  kCount
};

// How a sequence is checked. Exact: against the reference model, answer by
// answer. Chaos: with hooks that run operations inside the library's calls
// out, where the model cannot follow; the host checks invariants instead.
enum class Mode { kExact, kChaos };

// One operation: a kind and four small arguments, interpreted by kind.
struct Op {
  OpKind kind;
  std::uint8_t a, b, c, d;
};

// The bytes of one operation in a fuzzer's input.
constexpr std::size_t kOpBytes = 5;

// Decodes kOpBytes bytes. The first byte picks the kind through the mode's
// weight table, so generated and fuzzed sequences lean the same way; only the
// chaos mode draws hooks.
Op DecodeOp(const std::uint8_t* bytes, Mode mode = Mode::kExact);
// A sequence of `length` operations drawn from `seed`.
std::vector<Op> GenerateOps(std::uint64_t seed, std::size_t length, Mode mode = Mode::kExact);
// The operations that `size` bytes hold (a partial last one is dropped).
std::vector<Op> DecodeOps(const std::uint8_t* data, std::size_t size, Mode mode = Mode::kExact);
// One line naming the operation and its arguments.
std::string Describe(const Op& op);

}  // namespace kelvane_model
