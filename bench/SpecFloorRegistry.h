// SpecFloor: the least work that an implementation of the session table's
// behaviour must do for the benchmarks' operations, on the best layout that
// the interfaces it has to use allow. Where FloorRegistry.h keeps only the
// calls into the component, this one also does the work that the behaviour
// requires beyond them, and nothing more: no re-entry guard, no hardening, no
// traces, no care for components that call back. It is a yardstick, not a
// design: it assumes that nothing it calls re-enters it and that memory never
// runs short.
//
// What each operation must do, and why (the clauses the pieces of work below
// refer to):
//
//   [entry]   Clients reach the table through exported functions (the
//             identifier's constructors, destructor, operator! and
//             GetComponent) and through the virtual operations of the table's
//             interface, which the runtime serves through a tie. Each is a
//             call here too, never inlined into the caller.
//   [context] A tie's own operation runs its implementation through the
//             runtime's call context: one call that answers the
//             implementation. What the context does inside is the runtime's
//             business; here it reads the tie's slot and holds nothing.
//   [key]     A component's key is the address of its implementation object,
//             GetImpl(0), shifted right by 5: one GetImpl per hashing.
//   [ring]    An identifier designates a cell by joining the cell's ring of
//             identifiers (a circular doubly linked list whose head the cell
//             holds), and leaves it on destruction; the last one to leave
//             tells the cell, which deletes itself if it is not declared and
//             holds no glue. Glues join the cell's second ring the same way.
//   [table]   The cells live in the runtime's hash table collection, which
//             holds untyped item pointers in numbered buckets and knows an
//             item only through the hash function it was made with. Insert
//             and Remove take the item alone, so the collection asks the hash
//             function for the item's key, except where it already knows
//             where the item lies (the item its last walk step answered).
//             A lookup locates the bucket of the key and walks it with Next,
//             comparing every cell of that bucket, whatever its key, with
//             IsEqual until one is equal. The collection here is an ideal one
//             with that interface, inline: 32-bit bucket heads over a pool of
//             16-byte nodes {item, hash, next}, the bucket the hash modulo a
//             prime, at most one item per bucket on average.
//   [cell]    A cell holds one reference on its component (AddRef when made,
//             Release when killed), its two ring heads, a flags word (life
//             state: created, declared, killed; in the table, left it) and its
//             table. Its storage comes from the C heap.
//   [agent]   Withdrawal asks the identifier for the cell's light interface:
//             the cell's glues first, then a new agent made with the global
//             new and glued to the cell under that interface; its RemoveCell
//             kills the cell and unglues the agent, and its last Release
//             deletes it with the global delete.
//   [empty]   Emptying the table kills its cells one at a time as a walk of
//             the collection finds them, then destroys the collection.
//
// Per operation, in the benchmarks' terms:
//
//   Declare       [entry][context] the call through the tie; the identifier
//                 leaves any cell it designates [ring]; the lookup below; for
//                 a new component the collection (made once, with 256
//                 buckets), a cell [cell] with its AddRef, Insert with its
//                 hash callback [key][table], the identifier joins [ring], the
//                 cell is marked declared.
//   Lookup        [entry] the constructor: the current table read from the
//                 default handle; GetImpl for the key [key]; the bucket
//                 located and walked, IsEqual on its cells up to the equal one
//                 [table]; a declared cell joined [ring]; then the benchmark's
//                 operator! [entry] and destructor, which leaves the ring and
//                 tells the cell [ring].
//   GetComponent  [entry] the out pointer cleared, GetImpl(0), IsNull on the
//                 implementation (a dead one kills the cell), AddRef for the
//                 caller, the component stored through the out pointer.
//   Remove        [entry][context] the call through the tie; the query for the
//                 light interface: the glue walk, a new agent glued to the
//                 cell [agent][ring]; RemoveCell: the kill, whose removal from
//                 the collection asks the hash function [table][key], and the
//                 component's Release [cell]; the glue leaves [ring]; the
//                 agent's Release deletes it [agent].
//   Clear         [entry][empty] per cell: the walk's step, the kill with its
//                 removal (the item the walk has just answered: no hash
//                 callback) and the component's Release, the test whether the
//                 cell goes; then the collection is destroyed.
#pragma once

#include <KorHashTable.h>
#include <KorITomComponent.h>
#include <KorTomCell.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kelvane_bench {
namespace spec_floor {

struct Cell;
class Id;
struct Glue;
class Table;

// The links by which an element joins a ring on a cell.
template <class Element>
struct Links {
  Cell* cell = nullptr;  // the owner; null while detached
  Element* next = nullptr;
  Element* previous = nullptr;
};

// [cell] The record of one component.
struct Cell {
  static constexpr std::uint16_t kLifeBits = 3;
  static constexpr std::uint16_t kDeclared = 1;
  static constexpr std::uint16_t kInserted = 4;
  static constexpr std::uint16_t kLeft = 8;

  Id* firstId;
  Glue* firstGlue;
  std::uint16_t flags;
  KorITomComponent* component;
  Table* table;

  static Cell* Make(KorITomComponent* component, Table* table) {
    auto* cell = static_cast<Cell*>(std::malloc(sizeof(Cell)));
    component->AddRef();
    *cell = Cell{nullptr, nullptr, 0, component, table};
    return cell;
  }
  bool Declared() const noexcept { return (flags & kLifeBits) == kDeclared; }
  bool InTable() const noexcept { return (flags & (kInserted | kLeft)) == kInserted; }
  // A declared cell becomes killed, leaves the table and drops its component.
  inline void Kill();
  // [ring] What the last identifier or glue to leave tells the cell.
  inline void ReleaseIfUnused();
};

// [ring] The one algorithm of both rings: Head is the cell's head field.
template <class Element, Element* Cell::*Head>
struct Ring {
  // Joins a detached element at the tail.
  static void Attach(Element& element, Cell& cell) noexcept {
    Element*& head = cell.*Head;
    if (head == nullptr) {
      element.next = &element;
      element.previous = &element;
      head = &element;
    } else {
      Element* const tail = head->previous;
      tail->next = &element;
      element.next = head;
      element.previous = tail;
      head->previous = &element;
    }
    element.cell = &cell;
  }
  // Takes an attached element out; the last one tells the cell.
  static void Detach(Element& element) noexcept {
    Cell& cell = *element.cell;
    Element*& head = cell.*Head;
    const bool last = element.next == &element;
    if (last) {
      head = nullptr;
    } else {
      if (head == &element) head = element.next;
      element.previous->next = element.next;
      element.next->previous = element.previous;
    }
    element.cell = nullptr;
    element.next = nullptr;
    element.previous = nullptr;
    if (last) cell.ReleaseIfUnused();
  }
};

using IdRing = Ring<Id, &Cell::firstId>;

// The identifier: the benchmarks' handle.
class Id : public Links<Id> {
 public:
  Id() noexcept = default;
  Id(const Id& other) noexcept { Copy(*this, other); }
  Id& operator=(const Id&) = delete;  // nothing here assigns identifiers
  ~Id() { Leave(*this); }

  // [entry] The exported copy constructor and destructor.
  [[gnu::noinline]] static void Copy(Id& id, const Id& other) noexcept {
    if (other.cell != nullptr) IdRing::Attach(id, *other.cell);
  }
  [[gnu::noinline]] static void Leave(Id& id) noexcept {
    if (id.cell != nullptr) IdRing::Detach(id);
  }
};

// A value glued to a cell under an interface identifier.
struct Glue : Links<Glue> {
  const IID* iid = nullptr;
  void* value = nullptr;
};
using GlueRing = Ring<Glue, &Cell::firstGlue>;

// [table] The collection, with the runtime's interface: item pointers in
// numbered buckets, a hash function given at construction.
class Collection {
 public:
  using Hash = unsigned (*)(Cell*);
  using Compare = int (*)(Cell*, Cell*);

  Collection(Hash hash, Compare compare, int initialSize) noexcept : hash_(hash), compare_(compare) {
    std::uint32_t count = 1;
    while (count < static_cast<std::uint32_t>(initialSize)) count <<= 1;
    Rehash(count);
  }
  ~Collection() {
    std::free(nodes_);
    std::free(heads_);
  }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  void Insert(Cell* item) noexcept {
    const std::uint32_t hash = hash_(item);  // [key] the collection knows the item only so
    if (size_ >= bucketCount_) Rehash(bucketCount_ * 2);
    std::uint32_t index = free_;
    if (index != kNone) {
      free_ = nodes_[index].next;
    } else {
      if (used_ == capacity_) GrowPool();
      index = used_++;
    }
    const std::uint32_t b = Reduce(hash);
    nodes_[index] = Node{item, hash, heads_[b]};
    heads_[b] = index;
    ++size_;
    cursor_ = kNone;
  }

  // Takes the item out by identity: in the bucket of the walk's last answer
  // when it is that item, otherwise in the bucket of its hash.
  void Remove(Cell* item) noexcept {
    const std::uint32_t b =
        cursor_ != kNone && nodes_[cursor_].item == item ? cursorBucket_ : Reduce(hash_(item));
    std::uint32_t* link = &heads_[b];
    while (nodes_[*link].item != item) link = &nodes_[*link].next;
    const std::uint32_t index = *link;
    *link = nodes_[index].next;
    nodes_[index].next = free_;
    free_ = index;
    --size_;
    cursor_ = kNone;
  }

  // The bucket of `hash` and whether an item of that hash is held.
  Cell* KeyLocatePosition(unsigned hash, int& bucket, int& position) const noexcept {
    const std::uint32_t b = Reduce(hash);
    bucket = static_cast<int>(b);
    int at = 0;
    for (std::uint32_t i = heads_[b]; i != kNone; i = nodes_[i].next, ++at) {
      if (nodes_[i].hash == hash) {
        position = at;
        return nodes_[i].item;
      }
    }
    return nullptr;
  }

  // The item at or after (bucket, position), leaving both just past it; null
  // after the last. The place of the last answer is kept, so that going on
  // from there and removing what it answered take no search.
  Cell* Next(int& bucket, int& position) const noexcept {
    auto b = static_cast<std::uint32_t>(bucket);
    std::uint32_t i = kNone;
    if (position == 0) {
      i = heads_[b];
    } else if (cursor_ != kNone && cursorBucket_ == b &&
               cursorPosition_ == static_cast<std::uint32_t>(position)) {
      i = nodes_[cursor_].next;
    } else {
      i = heads_[b];
      for (int at = 0; i != kNone && at < position; ++at) i = nodes_[i].next;
    }
    while (i == kNone) {
      if (++b >= bucketCount_) {
        bucket = static_cast<int>(bucketCount_);
        position = 0;
        return nullptr;
      }
      i = heads_[b];
      position = 0;
    }
    cursor_ = i;
    cursorBucket_ = b;
    cursorPosition_ = static_cast<std::uint32_t>(++position);
    bucket = static_cast<int>(b);
    return nodes_[i].item;
  }

 private:
  struct Node {
    Cell* item;
    std::uint32_t hash;
    std::uint32_t next;
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // hash % prime by two multiplications: inverse is 2^64 / prime rounded up.
  struct Modulus {
    std::uint32_t prime;
    std::uint64_t inverse;
  };
  // The largest prime not above each power of two, indexed by its exponent.
  static constexpr std::uint32_t kPrimes[] = {
      1,        2,        3,         7,         13,        31,        61,        127,
      251,      509,      1021,      2039,      4093,      8191,      16381,     32749,
      65521,    131071,   262139,    524287,    1048573,   2097143,   4194301,   8388593,
      16777213, 33554393, 67108859,  134217689, 268435399, 536870909, 1073741789};

  std::uint32_t Reduce(std::uint32_t hash) const noexcept {
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint32_t>((static_cast<Wide>(modulus_.inverse * hash) * modulus_.prime) >> 64);
  }

  void Rehash(std::uint32_t count) noexcept {
    auto* heads = static_cast<std::uint32_t*>(std::malloc(count * sizeof(std::uint32_t)));
    for (std::uint32_t b = 0; b < count; ++b) heads[b] = kNone;
    const std::uint32_t prime = kPrimes[__builtin_ctz(count)];
    modulus_ = Modulus{prime, UINT64_MAX / prime + 1};
    for (std::uint32_t old = 0; old < bucketCount_; ++old) {
      for (std::uint32_t i = heads_[old]; i != kNone;) {
        const std::uint32_t next = nodes_[i].next;
        const std::uint32_t b = Reduce(nodes_[i].hash);
        nodes_[i].next = heads[b];
        heads[b] = i;
        i = next;
      }
    }
    std::free(heads_);
    heads_ = heads;
    bucketCount_ = count;
    cursor_ = kNone;
  }

  void GrowPool() noexcept {
    capacity_ = capacity_ < 16 ? 16 : capacity_ + capacity_ / 2;
    nodes_ = static_cast<Node*>(std::realloc(nodes_, capacity_ * sizeof(Node)));
  }

  Hash hash_;
  [[maybe_unused]] Compare compare_;  // the interface takes it; no operation here compares
  std::uint32_t* heads_ = nullptr;
  std::uint32_t bucketCount_ = 0;
  Modulus modulus_{1, 0};
  Node* nodes_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t used_ = 0;
  std::uint32_t free_ = kNone;
  std::uint32_t size_ = 0;
  mutable std::uint32_t cursor_ = kNone;  // the node the last walk step answered
  mutable std::uint32_t cursorBucket_ = 0;    // its bucket
  mutable std::uint32_t cursorPosition_ = 0;  // the position after it
};

// [key]
inline unsigned KeyOf(const KorITomComponent* component) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(component->GetImpl(0)) >> 5);
}
// The collection's hash and compare functions, on cells.
inline unsigned HashCell(Cell* cell) {
  return cell != nullptr && cell->component != nullptr ? KeyOf(cell->component) : 0;
}
inline int CompareCells(Cell* a, Cell* b) {
  return a->component->IsEqual(b->component) != 0 ? 0 : 1;
}

// The table object.
class Table {
 public:
  Table() noexcept = default;
  ~Table() { Clear(); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  Collection* Cells() const noexcept { return cells_; }

  // [table] The cell of `component`, or null.
  Cell* Find(KorITomComponent* component) const {
    if (cells_ == nullptr) return nullptr;
    const unsigned hash = KeyOf(component);
    int bucket = 0;
    int position = 0;
    if (cells_->KeyLocatePosition(hash, bucket, position) == nullptr) return nullptr;
    const int wanted = bucket;
    int walk = 0;
    for (Cell* cell = cells_->Next(bucket, walk); cell != nullptr && bucket == wanted;
         cell = cells_->Next(bucket, walk)) {
      if (cell->component != nullptr && component->IsEqual(cell->component) != 0) return cell;
    }
    return nullptr;
  }

  HRESULT Declare(KorITomComponent* component, Id& id) {
    if (component == nullptr) return E_FAIL;
    if (id.cell != nullptr) IdRing::Detach(id);
    Cell* cell = Find(component);
    if (cell == nullptr) {
      if (cells_ == nullptr) cells_ = new Collection(&HashCell, &CompareCells, 256);
      cell = Cell::Make(component, this);
      cells_->Insert(cell);
      cell->flags |= Cell::kInserted;
    }
    IdRing::Attach(id, *cell);
    cell->flags = static_cast<std::uint16_t>((cell->flags & ~Cell::kLifeBits) | Cell::kDeclared);
    return S_OK;
  }

  // [empty]
  void Clear() {
    if (cells_ == nullptr) return;
    int bucket = 0;
    int position = 0;
    while (Cell* cell = cells_->Next(bucket, position)) {
      // Outside a declaration every cell in the table is declared, so the
      // kill takes it out.
      assert(cell->Declared());
      cell->Kill();
      cell->ReleaseIfUnused();
      position = 0;  // the removal moved the places after it
    }
    delete cells_;
    cells_ = nullptr;
  }

 private:
  Collection* cells_ = nullptr;
};

inline void Cell::Kill() {
  if (!Declared()) return;
  flags |= kLifeBits;
  if (InTable()) {
    flags |= kInserted | kLeft;
    table->Cells()->Remove(this);
  }
  KorITomComponent* const held = component;
  component = nullptr;
  held->Release();
}

inline void Cell::ReleaseIfUnused() {
  if (firstId != nullptr || firstGlue != nullptr || Declared()) return;
  if (InTable()) table->Cells()->Remove(this);
  if (component != nullptr) component->Release();
  std::free(this);
}

// [agent] The withdrawal agent of one cell, glued to it.
class Agent final : public KorTomCell {
 public:
  explicit Agent(Cell& cell) noexcept {
    glue_.iid = &IID_KorTomCell;
    glue_.value = static_cast<IUnknown*>(this);
    GlueRing::Attach(glue_, cell);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  HRESULT QueryInterface(const IID&, void** out) override {
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      if (glue_.cell != nullptr) GlueRing::Detach(glue_);
      delete this;
    }
    return left;
  }
  HRESULT RemoveCell() override {
    if (Cell* cell = glue_.cell) {
      if (cell->Declared()) cell->Kill();
      GlueRing::Detach(glue_);
    }
    return S_OK;
  }

 private:
  ~Agent() = default;

  ULONG refs_ = 1;
  Glue glue_;
};

// The cell's answer for the light interface: the first glue under it, else a
// new agent.
inline KorTomCell* LightInterface(Cell& cell) {
  if (Glue* const first = cell.firstGlue) {
    Glue* glue = first;
    do {
      if (glue->iid != nullptr && KorIsEqualIID(*glue->iid, IID_KorTomCell)) {
        if (glue->value == nullptr) break;
        auto* const agent = static_cast<KorTomCell*>(static_cast<IUnknown*>(glue->value));
        agent->AddRef();
        return agent;
      }
      glue = glue->next;
    } while (glue != first);
  }
  return new Agent(cell);
}

// [context] The runtime's call context of a tie's own operation: one call,
// answering the implementation in the tie's slot.
struct CallContext {
  [[gnu::noinline]] static Table* Run(Table* const* slot) noexcept { return *slot; }
};

// [entry] The table's interface, as clients call it.
class Session {
 public:
  virtual HRESULT DeclareInSession(KorITomComponent* component, Id& id) = 0;
  virtual HRESULT RemoveFromSession(Id& id) = 0;

 protected:
  ~Session() = default;
};

// [entry][context] The tie that serves the interface for the table object.
class Tie final : public Session {
 public:
  explicit Tie(Table* table) noexcept : implementation_(table) {}
  // Never inlined, even where the compiler could bind the call to this class.
  [[gnu::noinline]] HRESULT DeclareInSession(KorITomComponent* component, Id& id) override {
    Table* const table = CallContext::Run(&implementation_);
    return table != nullptr ? table->Declare(component, id) : E_FAIL;
  }
  [[gnu::noinline]] HRESULT RemoveFromSession(Id& id) override {
    Table* const table = CallContext::Run(&implementation_);
    if (table == nullptr) return E_FAIL;
    Cell* const cell = id.cell;
    if (cell == nullptr) return E_FAIL;
    KorTomCell* const agent = LightInterface(*cell);
    const HRESULT result = agent->RemoveCell();
    agent->Release();
    return result;
  }

 private:
  Table* implementation_;
};

// [entry] The exported functions of the identifier that the benchmarks call.
struct Entry {
  // The default handle's table: the constructor from a component reads it.
  static inline Table* current = nullptr;

  // The constructor from a component: a declared cell joined, else nothing.
  [[gnu::noinline]] static void Locate(KorITomComponent* component, Id& id) {
    Table* const table = current;
    if (table == nullptr || component == nullptr) return;
    Cell* const cell = table->Find(component);
    if (cell != nullptr && cell->Declared()) IdRing::Attach(id, *cell);
  }
  // operator!
  [[gnu::noinline]] static bool Empty(const Id& id) noexcept { return id.cell == nullptr; }
  // GetComponent, in the exported function's shape: *out cleared first,
  // then the component with one new reference; E_FAIL without one, and for a
  // dead component, which kills its cell.
  [[gnu::noinline]] static HRESULT GetComponent(const Id& id, KorITomComponent** out) {
    if (out != nullptr) *out = nullptr;
    Cell* const cell = id.cell;
    if (cell == nullptr || cell->component == nullptr) return E_FAIL;
    const KorBaseUnknown* const impl = cell->component->GetImpl(0);
    if (impl == nullptr) return E_FAIL;
    if (impl->IsNull() != 0) {
      cell->Kill();
      return E_FAIL;
    }
    if (out != nullptr) {
      cell->component->AddRef();
      *out = cell->component;
    }
    return S_OK;
  }
  // The end of the last session: the table empties.
  [[gnu::noinline]] static void Clear(Table& table) { table.Clear(); }
};

}  // namespace spec_floor

// The benchmarks' face of SpecFloor. One at a time: the lookup finds the
// table the way the library's does, through one process-wide handle.
class SpecFloorRegistry {
 public:
  using Handle = spec_floor::Id;
  static constexpr const char* kName = "SpecFloor";

  SpecFloorRegistry() noexcept : tie_(&table_), session_(Opaque(&tie_)) {
    assert(spec_floor::Entry::current == nullptr && "one SpecFloor registry at a time");
    spec_floor::Entry::current = &table_;
  }
  ~SpecFloorRegistry() {
    Clear();
    spec_floor::Entry::current = nullptr;
  }
  SpecFloorRegistry(const SpecFloorRegistry&) = delete;
  SpecFloorRegistry& operator=(const SpecFloorRegistry&) = delete;

  bool Ready() const noexcept { return true; }
  static bool Holds(const Handle& handle) noexcept { return !spec_floor::Entry::Empty(handle); }

  void Declare(KorITomComponent* component, Handle& handle) {
    session_->DeclareInSession(component, handle);
  }
  static Handle Lookup(KorITomComponent* component) {
    Handle handle;
    spec_floor::Entry::Locate(component, handle);
    return handle;
  }
  static KorITomComponent* GetComponent(const Handle& handle) {
    KorITomComponent* component = nullptr;
    spec_floor::Entry::GetComponent(handle, &component);
    return component;
  }
  void Remove(Handle& handle) { session_->RemoveFromSession(handle); }
  void Clear() { spec_floor::Entry::Clear(table_); }

 private:
  // The interface pointer as a client holds it: not bound to the tie's class
  // at compile time.
  static spec_floor::Session* Opaque(spec_floor::Session* pointer) noexcept {
    asm("" : "+r"(pointer));
    return pointer;
  }

  spec_floor::Table table_;
  spec_floor::Tie tie_;
  spec_floor::Session* session_;
};

}  // namespace kelvane_bench
