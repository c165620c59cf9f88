// The floor under the session table: a registry with the table's behaviour
// that makes exactly the calls into the component which that behaviour needs,
// on an ideal table compiled into the benchmark itself.
#pragma once

#include <KorITomComponent.h>

#include <cassert>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace kelvane_bench {

class FloorRegistry;

// The floor's record of one component. While declared it is in its table's
// bucket chain and holds one reference on the component; killed, it is out of
// the table, holds nothing and lives on until its last handle detaches.
struct FloorCell {
  KorITomComponent* component;
  FloorCell* next;        // in the bucket chain, while declared
  FloorRegistry* table;   // null once killed
  std::uint32_t hash;     // the component's key, kept so that nothing rehashes
  std::uint32_t handles;  // handles attached
};

// A weak handle on a FloorCell: it counts itself on the cell and frees a
// killed cell when it is the last to leave. It never touches the component.
class FloorHandle {
 public:
  FloorHandle() noexcept = default;
  explicit FloorHandle(FloorCell* cell) noexcept { Attach(cell); }
  FloorHandle(const FloorHandle& other) noexcept { Attach(other.cell_); }
  FloorHandle& operator=(const FloorHandle& other) noexcept {
    Attach(other.cell_);
    return *this;
  }
  ~FloorHandle() { Attach(nullptr); }

  FloorCell* cell() const noexcept { return cell_; }

  void Attach(FloorCell* cell) noexcept {
    if (cell != nullptr) ++cell->handles;  // first, so that self-assignment keeps the cell
    FloorCell* const old = std::exchange(cell_, cell);
    if (old != nullptr && --old->handles == 0 && old->table == nullptr) delete old;
  }

 private:
  FloorCell* cell_ = nullptr;
};

// FloorRegistry does what the session table does for the benchmarks'
// operations with nothing beyond the component calls those operations need:
// the key is GetImpl(0)'s address shifted right by 5, as the table's; a lookup
// calls GetImpl(0) once for the key and, when a cell of the bucket has that
// key, IsEqual on each cell of the bucket up to the match; declaring takes one AddRef, killing gives one Release; getting
// the component back calls GetImpl(0), IsNull on the implementation and AddRef.
// Buckets are chains of the cells themselves, chosen by the key modulo a prime
// (neighbouring keys in neighbouring buckets, any stride spread), at most one
// cell per bucket on average; growth rehashes by the kept keys. It is a
// yardstick, not a design: it has no boundary, no trace and no re-entrancy
// care, and it assumes components that are not null.
class FloorRegistry {
 public:
  using Handle = FloorHandle;
  static constexpr const char* kName = "Floor";

  FloorRegistry() noexcept = default;
  ~FloorRegistry() { Clear(); }
  FloorRegistry(const FloorRegistry&) = delete;
  FloorRegistry& operator=(const FloorRegistry&) = delete;

  bool Ready() const noexcept { return true; }
  static bool Holds(const Handle& handle) noexcept { return handle.cell() != nullptr; }

  void Declare(KorITomComponent* component, Handle& handle) {
    const std::uint32_t hash = HashOf(component);
    if (FloorCell* const cell = Find(component, hash)) {
      handle.Attach(cell);
      return;
    }
    if (size_ >= buckets_.size() && !Grow()) {
      handle.Attach(nullptr);
      return;
    }
    auto* const cell = new (std::nothrow) FloorCell{component, nullptr, this, hash, 0};
    if (cell == nullptr) {
      handle.Attach(nullptr);
      return;
    }
    component->AddRef();
    FloorCell*& head = buckets_[Bucket(hash)];
    cell->next = head;
    head = cell;
    ++size_;
    handle.Attach(cell);
  }

  Handle Lookup(KorITomComponent* component) const {
    return Handle(Find(component, HashOf(component)));
  }

  static KorITomComponent* GetComponent(const Handle& handle) {
    FloorCell* const cell = handle.cell();
    if (cell == nullptr || cell->component == nullptr) return nullptr;
    const KorBaseUnknown* const impl = cell->component->GetImpl(0);
    if (impl == nullptr) return nullptr;
    if (impl->IsNull() != 0) {
      cell->table->Kill(*cell);
      return nullptr;
    }
    cell->component->AddRef();
    return cell->component;
  }

  void Remove(Handle& handle) {
    FloorCell* const cell = handle.cell();
    if (cell != nullptr && cell->table != nullptr) cell->table->Kill(*cell);
  }

  void Clear() {
    for (FloorCell* const head : buckets_) {
      for (FloorCell* cell = head; cell != nullptr;) {
        FloorCell* const next = cell->next;
        Killed(*cell);
        cell = next;
      }
    }
    buckets_ = std::vector<FloorCell*>();
    size_ = 0;
  }

 private:
  static std::uint32_t HashOf(const KorITomComponent* component) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(component->GetImpl(0)) >> 5);
  }

  // hash % prime without a division: the fraction hash / prime in 64 bits
  // (inverse_ is 2^64 / prime rounded up), times the prime, leaves the
  // remainder in the high word.
  std::uint32_t Bucket(std::uint32_t hash) const noexcept {
    __extension__ using Wide = unsigned __int128;
    const std::uint64_t fraction = inverse_ * hash;
    return static_cast<std::uint32_t>((static_cast<Wide>(fraction) * buckets_.size()) >> 64);
  }

  // The cell of `component`: none when no cell of the bucket has its key;
  // otherwise IsEqual on each cell of the bucket, whatever its key, up to the
  // first equal one.
  FloorCell* Find(const KorITomComponent* component, std::uint32_t hash) const {
    if (buckets_.empty()) return nullptr;
    FloorCell* const first = buckets_[Bucket(hash)];
    FloorCell* keyed = first;
    while (keyed != nullptr && keyed->hash != hash) keyed = keyed->next;
    if (keyed == nullptr) return nullptr;
    for (FloorCell* cell = first; cell != nullptr; cell = cell->next) {
      if (component->IsEqual(cell->component) != 0) return cell;
    }
    return nullptr;
  }

  // Takes a declared cell out of the table, then kills it.
  void Kill(FloorCell& cell) {
    FloorCell** link = &buckets_[Bucket(cell.hash)];
    while (*link != &cell) {
      assert(*link != nullptr && "a declared cell is in its bucket");
      link = &(*link)->next;
    }
    *link = cell.next;
    --size_;
    Killed(cell);
  }

  // Marks a cell that has left the table killed, drops its component and frees
  // it when no handle holds it.
  static void Killed(FloorCell& cell) {
    cell.table = nullptr;
    cell.next = nullptr;
    KorITomComponent* const component = std::exchange(cell.component, nullptr);
    component->Release();
    if (cell.handles == 0) delete &cell;
  }

  // The next bucket count: the largest prime below the power of two after
  // the current one (below 256 at first), the cells relinked by their kept
  // keys. False when memory is short.
  bool Grow() {
    auto count = static_cast<std::uint32_t>(buckets_.empty() ? 256 : 2 * PowerOfTwoAbove(buckets_.size()));
    while (!IsPrime(count)) --count;
    std::vector<FloorCell*> grown;
    if (!Reserve(grown, count)) return false;
    const std::uint64_t inverse = UINT64_MAX / count + 1;
    std::vector<FloorCell*> old = std::exchange(buckets_, std::move(grown));
    inverse_ = inverse;
    for (FloorCell* const head : old) {
      for (FloorCell* cell = head; cell != nullptr;) {
        FloorCell* const next = cell->next;
        FloorCell*& into = buckets_[Bucket(cell->hash)];
        cell->next = into;
        into = cell;
        cell = next;
      }
    }
    return true;
  }

  static bool Reserve(std::vector<FloorCell*>& buckets, std::uint32_t count) {
    try {
      buckets.assign(count, nullptr);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  static std::size_t PowerOfTwoAbove(std::size_t n) {
    std::size_t power = 1;
    while (power <= n) power *= 2;
    return power;
  }

  static bool IsPrime(std::uint32_t n) {
    if (n < 2) return false;
    for (std::uint32_t d = 2; d <= n / d; ++d) {
      if (n % d == 0) return false;
    }
    return true;
  }

  std::vector<FloorCell*> buckets_;  // a prime number of chains once there are cells
  std::uint64_t inverse_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kelvane_bench
