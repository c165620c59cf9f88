// The registries the benchmarks compare: the session table through the
// library's public surface (KelvaneRegistry.h), and the registry a C++
// programmer would write by hand instead, on two hash maps; the yardsticks
// under the table are in LeastWorkRegistry.h (the least work its behaviour
// requires) and FloorRegistry.h (its calls into the component alone).
//
// Every registry offers the same operations with the same work: Declare makes
// one record per new component holding one counted reference and fills a
// handle; Lookup resolves a component through any of its interface pointers
// (by GetImpl(0)), calls IsEqual once on the match and makes a handle;
// GetComponent hands the component back with one new reference; Remove
// withdraws the component of a handle; Clear empties the registry.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <KorITomComponent.h>

#include "BenchComponent.h"
#include "FloorRegistry.h"
#include "KelvaneRegistry.h"
#include "LeastWorkRegistry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

namespace kelvane_bench {

// The record of a hand-written registry: the component with one counted
// reference, shared by the map and locked through weak handles.
struct Entry {
  explicit Entry(KorITomComponent* held) noexcept : component(held) { component->AddRef(); }
  ~Entry() { component->Release(); }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  KorITomComponent* component;
};

// The hand-written registry on `Map`: records keyed by the implementation
// object, std::weak_ptr handles.
template <class Map>
class MapRegistry {
 public:
  using Handle = std::weak_ptr<Entry>;

  bool Ready() const noexcept { return true; }
  static bool Holds(const Handle& handle) noexcept { return !handle.expired(); }

  void Declare(KorITomComponent* component, Handle& handle) {
    auto [at, inserted] = records_.try_emplace(component->GetImpl(0));
    if (inserted) at->second = std::make_shared<Entry>(component);
    handle = at->second;
  }
  Handle Lookup(KorITomComponent* component) const {
    const auto at = records_.find(component->GetImpl(0));
    if (at == records_.end() || component->IsEqual(at->second->component) == 0) return Handle();
    return at->second;
  }
  static KorITomComponent* GetComponent(const Handle& handle) {
    const std::shared_ptr<Entry> entry = handle.lock();
    if (!entry) return nullptr;
    entry->component->AddRef();
    return entry->component;
  }
  void Remove(Handle& handle) {
    if (const std::shared_ptr<Entry> entry = handle.lock())
      records_.erase(entry->component->GetImpl(0));
  }
  void Clear() { records_.clear(); }

 private:
  Map records_;
};

class StdMapRegistry final
    : public MapRegistry<std::unordered_map<const void*, std::shared_ptr<Entry>>> {
 public:
  static constexpr const char* kName = "StdMap";
};

class AbslMapRegistry final
    : public MapRegistry<absl::flat_hash_map<const void*, std::shared_ptr<Entry>>> {
 public:
  static constexpr const char* kName = "AbslMap";
};

// A registry and one handle per component of a set, declared in order when
// `declare` is true.
template <class Registry>
struct Filled {
  Filled(const ComponentSet& set, bool declare) : handles(set.size()) {
    if (!declare) return;
    for (std::size_t i = 0; i < set.size(); ++i) registry.Declare(set[i].First(), handles[i]);
  }

  Registry registry;
  std::vector<typename Registry::Handle> handles;
};

// The order in which a pass visits the components of a set, as indices.
using Order = std::vector<std::uint32_t>;

// 0, 1, ..., count - 1: the order in which the components were made, which is
// the order of their addresses and of their declaration.
inline Order AllocationOrder(std::size_t count) {
  Order order(count);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

// A permutation of the allocation order from a fixed seed, so that every
// implementation and every run visits the components in the same order.
inline Order RandomOrder(std::size_t count) {
  Order order = AllocationOrder(count);
  std::mt19937_64 generator(0x6b656c76616e65);
  std::shuffle(order.begin(), order.end(), generator);
  return order;
}

// One pass of Lookup: a handle from each component of the set, in `order`,
// through its second interface pointer. Answers how many handles held a
// component.
template <class Registry>
std::size_t LookUpEach(Filled<Registry>& filled, const ComponentSet& set, const Order& order) {
  std::size_t found = 0;
  for (const std::uint32_t i : order) {
    const typename Registry::Handle handle = filled.registry.Lookup(set[i].Second());
    found += Registry::Holds(handle) ? 1 : 0;
  }
  return found;
}

// One pass of GetComponent: each handle's component back, in `order`, then
// released. Answers how many handles gave one.
template <class Registry>
std::size_t GetEach(const Filled<Registry>& filled, const Order& order) {
  std::size_t found = 0;
  for (const std::uint32_t i : order) {
    KorITomComponent* component = Registry::GetComponent(filled.handles[i]);
    if (component == nullptr) continue;
    ++found;
    component->Release();
  }
  return found;
}

// One pass of Remove: the component of each handle withdrawn, in `order`.
template <class Registry>
void RemoveEach(Filled<Registry>& filled, const Order& order) {
  for (const std::uint32_t i : order) filled.registry.Remove(filled.handles[i]);
}

}  // namespace kelvane_bench
