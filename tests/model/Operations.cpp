#include "Operations.h"

#include <array>
#include <sstream>

namespace kelvane_model {

namespace {

struct Weight {
  OpKind kind;
  int weight;
  const char* name;
};

// Declaring, identifiers and queries dominate, as in a host; the rarer
// operations (sessions, drops) still come every few dozen steps.
constexpr Weight kWeights[] = {
#define KELVANE_OPERATION(name, weight) {OpKind::name, weight, #name},
#include "Operations.def"
#undef KELVANE_OPERATION
};
static_assert(sizeof kWeights / sizeof kWeights[0] == static_cast<std::size_t>(OpKind::kCount),
              "every kind has a weight");

// The chaos mode arms a hook every few operations: often enough that most
// operations after the first few run with one, rarely enough that the body
// ops stay a varied mix.
constexpr int kChaosHookWeight = 30;
// Created cells, which only the chaos mode makes: rare.
constexpr int kChaosRegisterWeight = 2;

int WeightOf(const Weight& w, Mode mode) {
  if (mode == Mode::kChaos && w.kind == OpKind::Hook) return kChaosHookWeight;
  if (mode == Mode::kChaos && w.kind == OpKind::Register) return kChaosRegisterWeight;
  return w.weight;
}

// The first byte of an operation, spread over the kinds by weight.
std::array<OpKind, 256> MakeKindTable(Mode mode) {
  int total = 0;
  for (const Weight& w : kWeights) total += WeightOf(w, mode);
  std::array<OpKind, 256> t{};
  int index = 0;
  int reached = 0;
  for (const Weight& w : kWeights) {
    reached += WeightOf(w, mode);
    const int end = reached * 256 / total;
    while (index < end) t[index++] = w.kind;
  }
  while (index < 256) t[index++] = kWeights[0].kind;
  return t;
}

const std::array<OpKind, 256>& KindTable(Mode mode) {
  static const std::array<OpKind, 256> exact = MakeKindTable(Mode::kExact);
  static const std::array<OpKind, 256> chaos = MakeKindTable(Mode::kChaos);
  return mode == Mode::kChaos ? chaos : exact;
}

}  // namespace

Op DecodeOp(const std::uint8_t* bytes, Mode mode) {
  return Op{KindTable(mode)[bytes[0]], bytes[1], bytes[2], bytes[3], bytes[4]};
}

std::vector<Op> GenerateOps(std::uint64_t seed, std::size_t length, Mode mode) {
  std::mt19937_64 random(seed);
  std::vector<Op> ops;
  ops.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t r = random();
    std::uint8_t bytes[kOpBytes];
    for (std::size_t k = 0; k < kOpBytes; ++k) bytes[k] = static_cast<std::uint8_t>(r >> (8 * k));
    ops.push_back(DecodeOp(bytes, mode));
  }
  return ops;
}

std::vector<Op> DecodeOps(const std::uint8_t* data, std::size_t size, Mode mode) {
  std::vector<Op> ops;
  ops.reserve(size / kOpBytes);
  for (std::size_t at = 0; at + kOpBytes <= size; at += kOpBytes) ops.push_back(DecodeOp(data + at, mode));
  return ops;
}

std::string Describe(const Op& op) {
  std::ostringstream out;
  out << kWeights[static_cast<int>(op.kind)].name << '(' << int{op.a} << ',' << int{op.b} << ','
      << int{op.c} << ',' << int{op.d} << ')';
  return out.str();
}

}  // namespace kelvane_model
