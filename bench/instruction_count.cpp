// Runs one operation of one registry over N components a few times, for
// bench/instructions, which has valgrind's callgrind count the instructions
// executed inside the functions named Measured*. Instruction counts do not
// drift with the load of a shared machine as timings do, so they show what a
// change to a hot path saves.
//
//   kelvane_instruction_count OPERATION IMPLEMENTATION N ROUNDS
//
// OPERATION is Declare, Lookup, GetComponent, Remove or Clear, or one of
// LookupRandom, GetComponentRandom and RemoveRandom, which visit the
// components in the benchmarks' random order; IMPLEMENTATION is Kelvane,
// LeastWork, Floor, StdMap or AbslMap. Each round makes a fresh registry
// (declared, except for Declare) outside the measured function. Exit status 2 on bad
// arguments, 1 when an operation did not do its work.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchComponent.h"
#include "Registries.h"

namespace kelvane_bench {
namespace {

template <class Registry>
__attribute__((noinline)) void MeasuredDeclare(Filled<Registry>& filled, const ComponentSet& set) {
  for (std::size_t i = 0; i < set.size(); ++i)
    filled.registry.Declare(set[i].First(), filled.handles[i]);
}

template <class Registry>
__attribute__((noinline)) std::size_t MeasuredLookup(Filled<Registry>& filled,
                                                     const ComponentSet& set, const Order& order) {
  return LookUpEach(filled, set, order);
}

template <class Registry>
__attribute__((noinline)) std::size_t MeasuredGetComponent(Filled<Registry>& filled,
                                                           const Order& order) {
  return GetEach(filled, order);
}

template <class Registry>
__attribute__((noinline)) void MeasuredRemove(Filled<Registry>& filled, const Order& order) {
  RemoveEach(filled, order);
}

template <class Registry>
__attribute__((noinline)) void MeasuredClear(Filled<Registry>& filled) {
  filled.registry.Clear();
}

// True when every round did its work on all components.
template <class Registry>
bool Run(const std::string& operation, const ComponentSet& set, const Order& order, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    Filled<Registry> filled(set, operation != "Declare");
    std::size_t done = set.size();
    if (operation == "Declare") {
      MeasuredDeclare(filled, set);
      done = Registry::Holds(filled.handles.back()) ? set.size() : 0;
    } else if (operation == "Lookup") {
      done = MeasuredLookup(filled, set, order);
    } else if (operation == "GetComponent") {
      done = MeasuredGetComponent(filled, order);
    } else if (operation == "Remove" || operation == "Clear") {
      if (operation == "Remove") MeasuredRemove(filled, order);
      else MeasuredClear(filled);
      done = Registry::GetComponent(filled.handles.back()) == nullptr ? set.size() : 0;
    }
    if (done != set.size()) return false;
  }
  return true;
}

}  // namespace
}  // namespace kelvane_bench

int main(int argc, char** argv) {
  using namespace kelvane_bench;
  const char* usage = "usage: kelvane_instruction_count OPERATION IMPLEMENTATION N ROUNDS\n";
  if (argc != 5) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::string operation = argv[1];
  const std::string random = "Random";
  const bool inRandomOrder = operation.size() > random.size() &&
                             operation.compare(operation.size() - random.size(), random.size(), random) == 0;
  if (inRandomOrder) operation.resize(operation.size() - random.size());
  const std::string implementation = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  const long rounds = std::strtol(argv[4], nullptr, 10);
  const bool visitsOneByOne =
      operation == "Lookup" || operation == "GetComponent" || operation == "Remove";
  const bool knownOperation =
      visitsOneByOne || (!inRandomOrder && (operation == "Declare" || operation == "Clear"));
  if (!knownOperation || count < 1 || rounds < 1 || rounds > 1000) {
    std::fputs(usage, stderr);
    return 2;
  }
  const ComponentSet set(static_cast<std::size_t>(count));
  if (set.size() != static_cast<std::size_t>(count)) return 1;
  const Order order = inRandomOrder ? RandomOrder(set.size()) : AllocationOrder(set.size());
  const int times = static_cast<int>(rounds);
  bool ok = false;
  if (implementation == "Kelvane") {
    ok = Run<KelvaneRegistry>(operation, set, order, times);
  } else if (implementation == "LeastWork") {
    ok = Run<LeastWorkRegistry>(operation, set, order, times);
  } else if (implementation == "Floor") {
    ok = Run<FloorRegistry>(operation, set, order, times);
  } else if (implementation == "StdMap") {
    ok = Run<StdMapRegistry>(operation, set, order, times);
  } else if (implementation == "AbslMap") {
    ok = Run<AbslMapRegistry>(operation, set, order, times);
  } else {
    std::fputs(usage, stderr);
    return 2;
  }
  if (!ok) std::fprintf(stderr, "%s/%s did not do its work\n", argv[1], implementation.c_str());
  return ok ? 0 : 1;
}
