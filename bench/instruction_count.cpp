// Runs one operation of one registry over N components a few times, for
// bench/instructions, which has valgrind's callgrind count the instructions
// executed inside the functions named Measured*. Instruction counts do not
// drift with the load of a shared machine as timings do, so they show what a
// change to a hot path saves.
//
//   kelvane_instruction_count OPERATION IMPLEMENTATION N ROUNDS
//
// OPERATION is Declare, Lookup, GetComponent, Remove or Clear; IMPLEMENTATION
// is Kelvane, StdMap or AbslMap. Each round makes a fresh registry (declared,
// except for Declare) outside the measured function. Exit status 2 on bad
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
                                                     const ComponentSet& set) {
  return LookUpEach(filled, set);
}

template <class Registry>
__attribute__((noinline)) std::size_t MeasuredGetComponent(Filled<Registry>& filled) {
  return GetEach(filled);
}

template <class Registry>
__attribute__((noinline)) void MeasuredRemove(Filled<Registry>& filled) {
  for (typename Registry::Handle& handle : filled.handles) filled.registry.Remove(handle);
}

template <class Registry>
__attribute__((noinline)) void MeasuredClear(Filled<Registry>& filled) {
  filled.registry.Clear();
}

// True when every round did its work on all components.
template <class Registry>
bool Run(const std::string& operation, const ComponentSet& set, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    Filled<Registry> filled(set, operation != "Declare");
    std::size_t done = set.size();
    if (operation == "Declare") {
      MeasuredDeclare(filled, set);
      done = Registry::Holds(filled.handles.back()) ? set.size() : 0;
    } else if (operation == "Lookup") {
      done = MeasuredLookup(filled, set);
    } else if (operation == "GetComponent") {
      done = MeasuredGetComponent(filled);
    } else if (operation == "Remove" || operation == "Clear") {
      if (operation == "Remove") MeasuredRemove(filled);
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
  const std::string operation = argv[1];
  const std::string implementation = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  const long rounds = std::strtol(argv[4], nullptr, 10);
  const bool knownOperation = operation == "Declare" || operation == "Lookup" ||
                              operation == "GetComponent" || operation == "Remove" ||
                              operation == "Clear";
  if (!knownOperation || count < 1 || rounds < 1 || rounds > 1000) {
    std::fputs(usage, stderr);
    return 2;
  }
  const ComponentSet set(static_cast<std::size_t>(count));
  if (set.size() != static_cast<std::size_t>(count)) return 1;
  bool ok = false;
  if (implementation == "Kelvane") {
    ok = Run<KelvaneRegistry>(operation, set, static_cast<int>(rounds));
  } else if (implementation == "StdMap") {
    ok = Run<StdMapRegistry>(operation, set, static_cast<int>(rounds));
  } else if (implementation == "AbslMap") {
    ok = Run<AbslMapRegistry>(operation, set, static_cast<int>(rounds));
  } else {
    std::fputs(usage, stderr);
    return 2;
  }
  if (!ok) std::fprintf(stderr, "%s/%s did not do its work\n", operation.c_str(), implementation.c_str());
  return ok ? 0 : 1;
}
