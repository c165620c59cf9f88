// The session table against hand-written registries and against its yardsticks:
// Operation/Implementation/N.
//
// Each iteration handles all N components of a set once; items_per_second is
// therefore the throughput per component. Lookup, GetComponent, Remove and
// QueryGlue visit the components in the order they were made and declared,
// and, as OperationRandom, in a random order fixed before timing. Setup and
// teardown of an iteration run with the timer paused.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <KorTomComponentId.h>
#include <KorTomComponentIdGlue.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchComponent.h"
#include "Registries.h"

namespace kelvane_bench {
namespace {

constexpr std::int64_t kSizes[] = {1 << 10, 1 << 16, 1 << 20};

// One set of components per size, shared by every benchmark of the run, so
// that all implementations work on the same objects at the same addresses.
const ComponentSet& Components(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<ComponentSet>> sets;
  std::unique_ptr<ComponentSet>& set = sets[count];
  if (!set) set = std::make_unique<ComponentSet>(count);
  return *set;
}

enum class Visit { kAllocationOrder, kRandomOrder };

// The order of each visit per size, fixed before any benchmark runs it.
const Order& OrderOf(std::size_t count, Visit visit) {
  static std::map<std::pair<std::size_t, Visit>, Order> orders;
  Order& order = orders[{count, visit}];
  if (order.size() != count)
    order = visit == Visit::kRandomOrder ? RandomOrder(count) : AllocationOrder(count);
  return order;
}

// Bytes of heap in use: the main arena's allocated chunks and mapped blocks.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The set of the benchmark's size, or null after reporting the error.
const ComponentSet* SetFor(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const ComponentSet& set = Components(count);
  if (set.size() != count) {
    state.SkipWithError("no memory for the components");
    return nullptr;
  }
  return &set;
}

bool Check(benchmark::State& state, bool ok, const char* what) {
  if (!ok) state.SkipWithError(what);
  return ok;
}

void Finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Declare and Clear run in allocation order only: Declare fills the registry
// in the order the components were made, Clear empties it in its own order.
template <class Registry>
void Declare(benchmark::State& state, Visit) {
  const ComponentSet* set = SetFor(state);
  if (set == nullptr) return;
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto filled = std::make_unique<Filled<Registry>>(*set, false);
    if (!Check(state, filled->registry.Ready(), "no registry")) break;
    const std::size_t before = HeapInUse();
    state.ResumeTiming();
    for (std::size_t i = 0; i < set->size(); ++i)
      filled->registry.Declare((*set)[i].First(), filled->handles[i]);
    state.PauseTiming();
    bytes = static_cast<double>(HeapInUse() - before) / static_cast<double>(set->size());
    const bool held = Registry::Holds(filled->handles.front()) && Registry::Holds(filled->handles.back());
    filled.reset();
    if (!Check(state, held, "a declaration gave no handle")) break;
    state.ResumeTiming();
  }
  state.counters["bytes_per_component"] = bytes;
  Finish(state);
}

template <class Registry>
void Lookup(benchmark::State& state, Visit visit) {
  const ComponentSet* set = SetFor(state);
  if (set == nullptr) return;
  const Order& order = OrderOf(set->size(), visit);
  Filled<Registry> filled(*set, true);
  for (auto _ : state) {
    const std::size_t found = LookUpEach(filled, *set, order);
    benchmark::DoNotOptimize(found);
    if (!Check(state, found == set->size(), "a lookup missed")) break;
  }
  Finish(state);
}

template <class Registry>
void GetComponent(benchmark::State& state, Visit visit) {
  const ComponentSet* set = SetFor(state);
  if (set == nullptr) return;
  const Order& order = OrderOf(set->size(), visit);
  Filled<Registry> filled(*set, true);
  for (auto _ : state) {
    const std::size_t found = GetEach(filled, order);
    benchmark::DoNotOptimize(found);
    if (!Check(state, found == set->size(), "a handle gave no component")) break;
  }
  Finish(state);
}

// Times `empty` on a freshly filled registry per iteration (the filling is not
// timed), then checks that the last component's handle gives nothing.
template <class Registry, class Empty>
void Emptying(benchmark::State& state, Empty empty) {
  const ComponentSet* set = SetFor(state);
  if (set == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto filled = std::make_unique<Filled<Registry>>(*set, true);
    state.ResumeTiming();
    empty(*filled);
    state.PauseTiming();
    const bool gone = Registry::GetComponent(filled->handles.back()) == nullptr;
    filled.reset();
    if (!Check(state, gone, "a component stayed")) break;
    state.ResumeTiming();
  }
  Finish(state);
}

template <class Registry>
void Remove(benchmark::State& state, Visit visit) {
  const Order& order = OrderOf(static_cast<std::size_t>(state.range(0)), visit);
  Emptying<Registry>(state, [&order](Filled<Registry>& filled) { RemoveEach(filled, order); });
}

template <class Registry>
void Clear(benchmark::State& state, Visit) {
  Emptying<Registry>(state, [](Filled<Registry>& filled) { filled.registry.Clear(); });
}

// Interfaces under which values are glued to every cell.
IID kGlueIids[] = {
    {0x5E1A0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}},
    {0x5E1A0002, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}},
    {0x5E1A0003, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}},
    {0x5E1A0004, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}},
};

// The value of the last of `Glues` glues on each cell through its identifier:
// the search walks past every other glue first.
template <std::size_t Glues>
void QueryGlue(benchmark::State& state, Visit visit) {
  static_assert(Glues >= 1 && Glues <= sizeof(kGlueIids) / sizeof(kGlueIids[0]));
  const ComponentSet* set = SetFor(state);
  if (set == nullptr) return;
  const Order& order = OrderOf(set->size(), visit);
  Filled<KelvaneRegistry> filled(*set, true);
  std::vector<KorTomComponentIdGlue> glues(set->size() * Glues);
  for (std::size_t i = 0; i < set->size(); ++i) {
    for (std::size_t g = 0; g < Glues; ++g)
      glues[i * Glues + g].Init(filled.handles[i], kGlueIids[g], (*set)[i].First());
  }
  const IID& wanted = kGlueIids[Glues - 1];
  for (auto _ : state) {
    std::size_t found = 0;
    for (const std::uint32_t i : order) {
      void* value = nullptr;
      if (SUCCEEDED(KorTomComponentIdGlueSearch(filled.handles[i], wanted, value)) && value != nullptr)
        ++found;
    }
    benchmark::DoNotOptimize(found);
    if (!Check(state, found == set->size(), "a glue was not found")) break;
  }
  Finish(state);
}

using Operation = void (*)(benchmark::State&, Visit);

// Operation/Implementation/N, and OperationRandom/Implementation/N beside it
// when the operation visits the components one by one.
void Register(const char* operation, const char* implementation, Operation function,
              bool inBothOrders) {
  const std::pair<const char*, Visit> visits[] = {{"", Visit::kAllocationOrder},
                                                  {"Random", Visit::kRandomOrder}};
  for (const auto& [suffix, visit] : visits) {
    if (visit == Visit::kRandomOrder && !inBothOrders) break;
    const std::string name = std::string(operation) + suffix + "/" + implementation;
    benchmark::internal::Benchmark* benchmark =
        benchmark::RegisterBenchmark(name.c_str(), function, visit);
    for (const std::int64_t size : kSizes) benchmark->Arg(size);
  }
}

template <class Registry>
void RegisterOperations() {
  Register("Declare", Registry::kName, &Declare<Registry>, false);
  Register("Lookup", Registry::kName, &Lookup<Registry>, true);
  Register("GetComponent", Registry::kName, &GetComponent<Registry>, true);
  Register("Remove", Registry::kName, &Remove<Registry>, true);
  Register("Clear", Registry::kName, &Clear<Registry>, false);
}

void RegisterAll() {
  RegisterOperations<KelvaneRegistry>();
  RegisterOperations<LeastWorkRegistry>();
  RegisterOperations<FloorRegistry>();
  RegisterOperations<StdMapRegistry>();
  RegisterOperations<AbslMapRegistry>();
  Register("QueryGlue1", KelvaneRegistry::kName, &QueryGlue<1>, true);
  Register("QueryGlue4", KelvaneRegistry::kName, &QueryGlue<4>, true);
}

}  // namespace
}  // namespace kelvane_bench

int main(int argc, char** argv) {
  kelvane_bench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
