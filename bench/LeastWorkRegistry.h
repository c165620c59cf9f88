// LeastWork: the least work that an implementation of the session table's
// behaviour must do for the benchmarks' operations, on the same runtime calls
// as the library, each in its cheapest legal form. Where FloorRegistry.h
// keeps only the calls into the component, this one also does the work that
// the behaviour requires beyond them, and nothing more: no re-entry guard, no
// hardening, no traces, no care for components that call back. It is a
// yardstick, not a design: it assumes that nothing it calls re-enters it and
// that memory never runs short.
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
//             runtime's call context: Tie_StackCtx::Run with the tie class's
//             context, the tie and the tie's implementation slot, which
//             answers the implementation. What it does inside is the
//             runtime's; the table and the tie are runtime objects, so that a
//             context that counts them may.
//   [key]     A component's key is the address of its implementation object,
//             GetImpl(0), shifted right by 5: one GetImpl per hashing.
//   [ring]    An identifier designates a cell by joining the cell's ring of
//             identifiers (a circular doubly linked list whose head the cell
//             holds), and leaves it on destruction; the last one to leave
//             tells the cell, which deletes itself if it is not declared and
//             holds no glue. Glues join the cell's second ring the same way.
//   [table]   The cells live in the runtime's hash table collection,
//             KorHashTable, made with the global new with a hash and a
//             compare function on cells and 256 buckets, and reached only
//             through its constructor, Insert, Remove, KeyLocatePosition,
//             Next and destructor. It knows an item only through its hash
//             function: Insert asks it for the item's key, and so does Remove
//             unless the collection knows where the item lies. How the
//             collection calls the hash function is the way it was made with:
//             here, as in the library, a call thunk that computes the key
//             itself. A lookup locates the bucket of the key; every cell of
//             that bucket, whatever its key, is compared with IsEqual in the
//             order of a walk from the bucket's start until one is equal, so
//             a located cell at position 0, the walk's first, is compared at
//             once, with no walk, and a walk is needed only past it.
//   [cell]    A cell is a plain class with a virtual destructor and a virtual
//             ReleaseIfUnused, of one concrete kind (so either may be bound
//             without a dispatch). It holds one reference on its component
//             (AddRef when made, Release when killed), its two ring heads, a
//             flags word (life state: created, declared, killed; in the
//             table, left it) and its table. It is made with new, its class's
//             allocation taking the storage from the C heap, and deleted only
//             by its own ReleaseIfUnused.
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
//   Declare       [entry][context] the call through the tie, Run; the
//                 identifier leaves any cell it designates [ring]; the lookup
//                 below; for a new component the collection (made once), a
//                 cell [cell] with its AddRef, Insert with its hash callback
//                 [key][table], the identifier joins [ring], the cell is
//                 marked declared.
//   Lookup        [entry] the constructor: the current table read from the
//                 default handle; GetImpl for the key [key]; the bucket
//                 located, its cells compared with IsEqual up to the equal one
//                 [table]; a declared cell joined [ring]; then the benchmark's
//                 operator! [entry] and destructor, which leaves the ring and
//                 tells the cell [ring].
//   GetComponent  [entry] GetImpl(0), IsNull on the implementation (a dead
//                 one kills the cell), AddRef for the caller, and the out
//                 pointer written once: the component, or null.
//   Remove        [entry][context] the call through the tie, Run; the query
//                 for the light interface: the glue walk, a new agent glued to
//                 the cell [agent][ring]; RemoveCell: the kill, whose removal
//                 from the collection asks the hash function [table][key], and
//                 the component's Release [cell]; the glue leaves [ring]; the
//                 agent's Release deletes it [agent].
//   Clear         [entry][empty] per cell: the walk's step from the start of
//                 the bucket where the last one was found, the kill with its
//                 removal (of the item the walk has just answered, which the
//                 collection finds without the hash function) and the
//                 component's Release, the cell's ReleaseIfUnused; then the
//                 collection is destroyed.
#pragma once

#include <KorBaseUnknown.h>
#include <KorHashTable.h>
#include <KorITomComponent.h>
#include <KorTie.h>
#include <KorTomCell.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// [entry] A function that stands for an exported one is compiled as that
// is: never inlined, and with its own calling convention (gcc's noipa: no
// clone that takes an identifier's field instead of the identifier; clang
// changes no signature of a function that is not local).
#if defined(__clang__)
#define KELVANE_LEAST_WORK_EXPORTED [[gnu::noinline]]
#else
#define KELVANE_LEAST_WORK_EXPORTED [[gnu::noipa]]
#endif

namespace kelvane_bench {
namespace least_work {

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
struct Cell final {
  static constexpr std::uint16_t kLifeBits = 3;
  static constexpr std::uint16_t kDeclared = 1;
  static constexpr std::uint16_t kInserted = 4;
  static constexpr std::uint16_t kLeft = 8;

  Id* firstId = nullptr;
  Glue* firstGlue = nullptr;
  std::uint16_t flags = 0;
  KorITomComponent* component;
  Table* table;

  Cell(KorITomComponent* held, Table* owner) noexcept : component(held), table(owner) {
    held->AddRef();
  }
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;
  // [cell] Deleted only by ReleaseIfUnused, when both rings are empty: a
  // cell still in the table (never declared) leaves it, and a component
  // still held is released.
  virtual inline ~Cell();

  // [cell] The storage from the C heap.
  static void* operator new(std::size_t size) { return std::malloc(size); }
  static void operator delete(void* storage) noexcept { std::free(storage); }

  bool Declared() const noexcept { return (flags & kLifeBits) == kDeclared; }
  bool InTable() const noexcept { return (flags & (kInserted | kLeft)) == kInserted; }
  // A declared cell becomes killed, leaves the table and drops its component.
  inline void Kill();
  // [ring][cell] What the last identifier or glue to leave tells the cell.
  virtual void ReleaseIfUnused() {
    if (firstId == nullptr && firstGlue == nullptr && !Declared()) delete this;
  }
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
    if (last) cell.ReleaseIfUnused();  // the one kind of cell: bound, no dispatch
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
  KELVANE_LEAST_WORK_EXPORTED static void Copy(Id& id, const Id& other) noexcept {
    if (other.cell != nullptr) IdRing::Attach(id, *other.cell);
  }
  KELVANE_LEAST_WORK_EXPORTED static void Leave(Id& id) noexcept {
    if (id.cell != nullptr) IdRing::Detach(id);
  }
};

// A value glued to a cell under an interface identifier.
struct Glue : Links<Glue> {
  const IID* iid = nullptr;
  void* value = nullptr;
};
using GlueRing = Ring<Glue, &Cell::firstGlue>;

// [key]
inline unsigned KeyOf(const KorITomComponent* component) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(component->GetImpl(0)) >> 5);
}
// [table] The collection's hash and compare functions, on cells.
inline unsigned HashCell(Cell* cell) {
  return cell != nullptr && cell->component != nullptr ? KeyOf(cell->component) : 0;
}
inline int CompareCells(Cell* a, Cell* b) {
  return a->component->IsEqual(b->component) != 0 ? 0 : 1;
}
// [table] How the collection calls them: the hash's key computed in the
// thunk, one call out per hashing rather than two.
inline unsigned CallHashCell(KorHashTable::AnyFct, void* item) {
  return HashCell(static_cast<Cell*>(item));
}
inline int CallCompareCells(KorHashTable::AnyFct, void* a, void* b) {
  return CompareCells(static_cast<Cell*>(a), static_cast<Cell*>(b));
}

// The table object: a runtime object, as the tie's implementation is.
class Table final : public KorBaseUnknown {
 public:
  Table() noexcept = default;
  ~Table() override { Clear(); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  KorHashTable* Cells() const noexcept { return cells_; }

  // [table] The cell of `component`, or null.
  Cell* Find(KorITomComponent* component) const {
    if (cells_ == nullptr) return nullptr;
    const unsigned hash = KeyOf(component);
    int bucket = 0;
    int position = 0;
    auto* const located = static_cast<Cell*>(cells_->KeyLocatePosition(hash, bucket, position));
    if (located == nullptr) return nullptr;
    // The walk's first cell, compared without the walk.
    int skip = 0;
    if (position == 0) {
      if (located->component != nullptr && component->IsEqual(located->component) != 0)
        return located;
      skip = 1;
    }
    const int wanted = bucket;
    int walk = 0;
    for (void* item = cells_->Next(bucket, walk); item != nullptr && bucket == wanted;
         item = cells_->Next(bucket, walk)) {
      if (skip > 0) {
        --skip;
        continue;
      }
      auto* const cell = static_cast<Cell*>(item);
      if (cell->component != nullptr && component->IsEqual(cell->component) != 0) return cell;
    }
    return nullptr;
  }

  HRESULT Declare(KorITomComponent* component, Id& id) {
    if (component == nullptr) return E_FAIL;
    if (id.cell != nullptr) IdRing::Detach(id);
    Cell* cell = Find(component);
    if (cell == nullptr) {
      if (cells_ == nullptr)
        cells_ = new KorHashTable(reinterpret_cast<KorHashTable::AnyFct>(&HashCell), &CallHashCell,
                                  reinterpret_cast<KorHashTable::AnyFct>(&CompareCells),
                                  &CallCompareCells, 256);
      cell = new Cell(component, this);
      cells_->Insert(cell);
      cell->flags |= Cell::kInserted;
    }
    IdRing::Attach(id, *cell);
    cell->flags = static_cast<std::uint16_t>((cell->flags & ~Cell::kLifeBits) | Cell::kDeclared);
    return S_OK;
  }

  // [table] A cell leaves the collection: marked first, then removed.
  void Forget(Cell& cell) noexcept {
    cell.flags |= Cell::kInserted | Cell::kLeft;
    if (cells_ != nullptr) cells_->Remove(&cell);
  }

  // [empty]
  void Clear() {
    if (cells_ == nullptr) return;
    // Next answers the first item at or after its place: once a cell has
    // been taken out, none is left in the buckets before its own, and the
    // walk goes on from the start of that bucket (the removal moved the
    // places in it). Null there means that the collection is empty.
    int bucket = 0;
    int position = 0;
    while (void* const item = cells_->Next(bucket, position)) {
      auto* const cell = static_cast<Cell*>(item);
      // Outside a declaration every cell in the table is declared, so the
      // kill takes it out.
      assert(cell->Declared());
      cell->Kill();
      cell->ReleaseIfUnused();
      position = 0;
    }
    delete cells_;
    cells_ = nullptr;
  }

 private:
  KorHashTable* cells_ = nullptr;
};

inline Cell::~Cell() {
  if (InTable()) table->Forget(*this);
  if (component != nullptr) component->Release();
}

inline void Cell::Kill() {
  if (!Declared()) return;
  flags |= kLifeBits;
  if (InTable()) table->Forget(*this);
  KorITomComponent* const held = component;
  component = nullptr;
  held->Release();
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

// [entry] The table's interface, as clients call it: a runtime object with
// two operations of its own.
class Session : public KorBaseUnknown {
 public:
  virtual HRESULT DeclareInSession(KorITomComponent* component, Id& id) = 0;
  virtual HRESULT RemoveFromSession(Id& id) = 0;
};

// [entry][context] The tie that serves the interface for the table object.
class Tie final : public Session {
 public:
  explicit Tie(Table* table) noexcept : implementation_(table) {}
  // Never inlined, even where the compiler could bind the call to this class.
  KELVANE_LEAST_WORK_EXPORTED HRESULT DeclareInSession(KorITomComponent* component, Id& id) override {
    Table* const table = Implementation();
    return table != nullptr ? table->Declare(component, id) : E_FAIL;
  }
  KELVANE_LEAST_WORK_EXPORTED HRESULT RemoveFromSession(Id& id) override {
    Table* const table = Implementation();
    if (table == nullptr) return E_FAIL;
    Cell* const cell = id.cell;
    if (cell == nullptr) return E_FAIL;
    KorTomCell* const agent = LightInterface(*cell);
    const HRESULT result = agent->RemoveCell();
    agent->Release();
    return result;
  }

 private:
  // [context] The runtime's call context answers the implementation.
  Table* Implementation() {
    Tie_StackCtx call;
    return static_cast<Table*>(call.Run(context, this, &implementation_));
  }

  // The tie class's context pointer, which the runtime hands a tie class
  // when it binds its first tie: any non-null value of its choice.
  static inline char contextStorage = 0;
  static inline void* const context = &contextStorage;

  KorBaseUnknown* implementation_;
};

// [entry] The exported functions of the identifier that the benchmarks call.
struct Entry {
  // The default handle's table: the constructor from a component reads it.
  static inline Table* current = nullptr;

  // The constructor from a component: a declared cell joined, else nothing.
  KELVANE_LEAST_WORK_EXPORTED static void Locate(KorITomComponent* component, Id& id) {
    Table* const table = current;
    if (table == nullptr || component == nullptr) return;
    Cell* const cell = table->Find(component);
    if (cell != nullptr && cell->Declared()) IdRing::Attach(id, *cell);
  }
  // operator!
  KELVANE_LEAST_WORK_EXPORTED static bool Empty(const Id& id) noexcept { return id.cell == nullptr; }
  // GetComponent, in the exported function's shape: the component with one
  // new reference; E_FAIL without one, and for a dead component, which kills
  // its cell. *out is written once, with the answer.
  KELVANE_LEAST_WORK_EXPORTED static HRESULT GetComponent(const Id& id, KorITomComponent** out) {
    Cell* const cell = id.cell;
    KorITomComponent* const component = cell != nullptr ? cell->component : nullptr;
    if (component == nullptr) return Fail(out);
    const KorBaseUnknown* const impl = component->GetImpl(0);
    if (impl == nullptr) return Fail(out);
    if (impl->IsNull() != 0) {
      cell->Kill();
      return Fail(out);
    }
    if (out != nullptr) {
      component->AddRef();
      *out = component;
    }
    return S_OK;
  }
  static HRESULT Fail(KorITomComponent** out) noexcept {
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
  }
  // The end of the last session: the table empties.
  KELVANE_LEAST_WORK_EXPORTED static void Clear(Table& table) { table.Clear(); }
};

}  // namespace least_work

// The benchmarks' face of LeastWork. One at a time: the lookup finds the
// table the way the library's does, through one process-wide handle.
class LeastWorkRegistry {
 public:
  using Handle = least_work::Id;
  static constexpr const char* kName = "LeastWork";

  LeastWorkRegistry() noexcept : tie_(&table_), session_(Opaque(&tie_)) {
    assert(least_work::Entry::current == nullptr && "one LeastWork registry at a time");
    least_work::Entry::current = &table_;
  }
  ~LeastWorkRegistry() {
    Clear();
    least_work::Entry::current = nullptr;
  }
  LeastWorkRegistry(const LeastWorkRegistry&) = delete;
  LeastWorkRegistry& operator=(const LeastWorkRegistry&) = delete;

  bool Ready() const noexcept { return true; }
  static bool Holds(const Handle& handle) noexcept { return !least_work::Entry::Empty(handle); }

  void Declare(KorITomComponent* component, Handle& handle) {
    session_->DeclareInSession(component, handle);
  }
  static Handle Lookup(KorITomComponent* component) {
    Handle handle;
    least_work::Entry::Locate(component, handle);
    return handle;
  }
  static KorITomComponent* GetComponent(const Handle& handle) {
    KorITomComponent* component = nullptr;
    least_work::Entry::GetComponent(handle, &component);
    return component;
  }
  void Remove(Handle& handle) { session_->RemoveFromSession(handle); }
  void Clear() { least_work::Entry::Clear(table_); }

 private:
  // The interface pointer as a client holds it: not bound to the tie's class
  // at compile time.
  static least_work::Session* Opaque(least_work::Session* pointer) noexcept {
    asm("" : "+r"(pointer));
    return pointer;
  }

  // Both runtime objects live as long as the registry, which holds their
  // first reference and never releases it.
  least_work::Table table_;
  least_work::Tie tie_;
  least_work::Session* session_;
};

}  // namespace kelvane_bench
