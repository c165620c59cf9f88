// Internal: the session table object and the withdrawal agent of a cell.
#pragma once

#include <KorBaseUnknown.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "AttachmentRing.h"
#include "KelvaneModule.h"
#include "KorHashTabTomCell.h"
#include "KorTom.h"
#include "KorTomCell.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomDiagnostics.h"
#include "TomCell.h"

// Kelvane owns the hash table of cells of one session table: it finds or makes
// the cell of a component, and empties itself when the last handle on it goes.
// Clients reach it only as KorTomInSession, through its tie; it answers no
// other interface. Its storage comes from the C heap. It is never copied.
//
// Calls out of the library (a component's GetImpl, IsNull, IsEqual, Release,
// and the collection's own calls of the hash function) may withdraw cells,
// declare, or end the last session, which empties this table and releases it.
// Every operation that makes such calls while it walks or changes the hash
// table of cells runs inside a CallOut scope: while one is open the table
// object stays alive (its own release waits for the last scope to close) and
// the hash table of cells is not destroyed. Each structural change of the
// hash table (an insertion, a removal, the emptying) bumps a change count, by
// which a walk knows that the cells it was walking may be gone.
class Kelvane final : public KorBaseUnknown {
 public:
  Kelvane() noexcept
      : firstHandle_(nullptr),
        cellTable_(nullptr),
        changes_(0),
        callOuts_(0),
        releasePending_(false) {}
  Kelvane(const Kelvane&) = delete;
  Kelvane& operator=(const Kelvane&) = delete;
  ~Kelvane() override;

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* storage) noexcept;

  // The source file that the table object's traces name.
  static constexpr const char* kReportFile = "Kelvane";

  // The class's metaclass "Kelvane", made on first need.
  static KorMetaClass* ClassMeta();

  using KorBaseUnknown::QueryInterface;
  // Clears *out when given; only IID_KorTomInSession is answered.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  const KorMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;

  // Empties `id`, then attaches it to the cell of `component` if the table
  // has one. Never creates anything; E_FAIL only for a null component.
  HRESULT FindComponentId(KorITomComponent* component, KorTomComponentId& id);
  // FindComponentId, keeping `id` only on a declared cell: the lookup of a
  // table handle.
  HRESULT LocateDeclared(KorITomComponent* component, KorTomComponentId& id);
  // LocateDeclared of a non-null component into `fresh`, an identifier being
  // constructed: it designates nothing, and no callback can know of it.
  void LocateDeclaredFresh(KorITomComponent* component, KorTomComponentId& fresh);
  // Finds or makes the cell of `component` and attaches `id` to it.
  HRESULT RegisterComponentId(KorITomComponent* component, KorTomComponentId& id);
  // RegisterComponentId, then marks the cell declared.
  HRESULT DeclareInSession(KorITomComponent* component, KorTomComponentId& id);
  // Withdraws the cell `id` designates, through its agent.
  HRESULT RemoveComponentId(KorTomComponentId& id);
  // Kills every cell and destroys the hash table of cells; stays usable.
  void ClearTable();
  // ClearTable, then drops the reference the table was created with.
  void ReleaseIfUnowned();
  // Marks `cell` as having left the hash table and takes it out.
  void ForgetCell(TomCell* cell) noexcept;

  const KorHashTabTomCell* CellTable() const noexcept { return cellTable_; }

 private:
  friend struct KorTomHandleRing;

  // Open while an operation calls out of the library from inside a walk or a
  // change of the hash table of cells. The last one to close gives back the
  // table's own reference when it was let go meanwhile, which may end the
  // table object: nothing of it is touched after the scope.
  class CallOut {
   public:
    explicit CallOut(Kelvane& table) noexcept : table_(table) { ++table_.callOuts_; }
    CallOut(const CallOut&) = delete;
    CallOut& operator=(const CallOut&) = delete;
    ~CallOut() {
      if (--table_.callOuts_ == 0 && table_.releasePending_) table_.ReleaseNow();
    }

   private:
    Kelvane& table_;
  };

  // A walk whose compare changed the hash table starts again from its bucket's
  // head; one whose every compare changes it gives up after this many starts
  // and answers no cell.
  static constexpr int kWalkStarts = 16;

  // The cell of a non-null `component`, or null: one hash, IsEqual on the
  // cells of one bucket only, no allocation. Never a cell that a compare
  // killed, and no cell at all once the table was let go during the lookup.
  // `seen` is the change count when the lookup began.
  TomCell* FindCell(KorITomComponent* component, std::uint64_t seen);
  // FindCell after the hash table changed under a lookup of the key `hash`,
  // or when there is none. Rare, and kept out of the lookups that inline
  // FindCell, even across source files.
  [[gnu::noinline, gnu::cold]] TomCell* FindCellAgain(KorITomComponent* component, unsigned hash);
  // Compares `component` with the cells of the bucket of `hash`: the first
  // equal one, or null; Changed() when a compare changed the hash table since
  // the change count was `seen`.
  TomCell* WalkBucket(KorITomComponent* component, unsigned hash, std::uint64_t seen);
  // What a walk answers when the hash table changed under it: the table
  // object's own address, which is no cell's. It is only compared, never read.
  TomCell* Changed() noexcept { return reinterpret_cast<TomCell*>(this); }
  // Drops the reference the table was created with; may end the table.
  void ReleaseNow();

  static KorMetaClass* metaClass_;

  KorTom* firstHandle_;
  KorHashTabTomCell* cellTable_;
  std::uint64_t changes_;  // structural changes of the hash table of cells
  int callOuts_;           // CallOut scopes open
  bool releasePending_;    // let go while a CallOut scope was open
};

// The ring of table handles on a table object.
struct KorTomHandleRing {
  using Element = KorTom;
  using Owner = Kelvane;
  static Owner*& OwnerOf(Element& e) noexcept { return e.table_; }
  static Element*& Next(Element& e) noexcept { return e.next_; }
  static Element*& Previous(Element& e) noexcept { return e.previous_; }
  static Element*& Head(Owner& o) noexcept { return o.firstHandle_; }
  static void OnEmpty(Owner& o) { o.ReleaseIfUnowned(); }
  static const char* File() noexcept { return "KorTomNativeAccess"; }
};
using HandleRing = AttachmentRing<KorTomHandleRing>;

// TomCellAgent serves the light interface KorTomCell of one cell. It is glued
// to the cell under IID_KorTomCell with itself as the value, which is how the
// cell finds it again; RemoveCell withdraws the cell and unglues the agent.
// It answers QueryInterface for no interface. It is never copied.
class TomCellAgent final : public KorTomCell {
 public:
  // Count 1, glued to the cell `id` designates.
  explicit TomCellAgent(const KorTomComponentId& id) noexcept;
  TomCellAgent(const TomCellAgent&) = delete;
  TomCellAgent& operator=(const TomCellAgent&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT RemoveCell() override;

 private:
  ~TomCellAgent() { KELVANE_DIAG_ENDED(Agents); }

  ULONG refs_;
  KorTomComponentIdGlue glue_;
};

// The lookup runs inline: it is the hottest path of the library.

inline HRESULT Kelvane::FindComponentId(KorITomComponent* component, KorTomComponentId& id) {
  CallOut scope(*this);
  const std::uint64_t seen = changes_;
  // Leaving the old cell may delete it and release its component.
  IdentifierRing::Set(id, nullptr, 1);
  if (component == nullptr)
    return KOR_TOM_REPORT(KorTomDebugFct, "NULL RegisterComponentId", kReportFile);
  if (TomCell* cell = FindCell(component, seen)) IdentifierRing::Set(id, cell, 1);
  return S_OK;
}

inline HRESULT Kelvane::LocateDeclared(KorITomComponent* component, KorTomComponentId& id) {
  const HRESULT result = FindComponentId(component, id);
  // This table may be gone by now. A cell that is not declared is let go, as
  // a passing identifier would.
  const TomCell* cell = KorTomIdentifierCell::Of(id);
  if (cell != nullptr && !cell->IsDeclared()) IdentifierRing::Set(id, nullptr, 1);
  return result;
}

inline void Kelvane::LocateDeclaredFresh(KorITomComponent* component, KorTomComponentId& fresh) {
  assert(component != nullptr && KorTomIdentifierCell::Of(fresh) == nullptr);
  CallOut scope(*this);
  TomCell* cell = FindCell(component, changes_);
  // A cell found is intact (nothing has called out since its compare), and
  // one that is not declared is not joined at all: its last attachment could
  // leave with this identifier, deleting a cell in the making.
  if (cell != nullptr && cell->IsDeclared()) IdentifierRing::Set(fresh, cell, 1);
}

inline TomCell* Kelvane::WalkBucket(KorITomComponent* component, unsigned hash,
                                    std::uint64_t seen) {
  // The held table directly: the typed wrapper would add a call per step.
  const KorHashTable& cells = cellTable_->Table();
  int bucket = 0;
  int position = 0;
  if (cells.KeyLocatePosition(hash, bucket, position) == nullptr) return nullptr;
  // Every cell of the bucket is compared, whatever its own hash; the walk
  // ends when Next passes into a later bucket.
  const int wanted = bucket;
  int walk = 0;
  for (void* item = cells.Next(bucket, walk); item != nullptr && bucket == wanted;
       item = cells.Next(bucket, walk)) {
    TomCell* cell = static_cast<TomCell*>(item);
    KorITomComponent* held = cell->Component();
    if (held == nullptr) continue;
    const int equal = component->IsEqual(held);
    // The compare changed the hash table: the cell and the walk's place may
    // be gone, and a killed cell is no match.
    if (changes_ != seen) return Changed();
    if (equal != 0) return cell;
  }
  return nullptr;
}

inline TomCell* Kelvane::FindCell(KorITomComponent* component, std::uint64_t seen) {
  assert(callOuts_ > 0 && "lookups run inside a CallOut scope");
  // The hash asks the component for its implementation: before anything of
  // the hash table of cells is read.
  const unsigned hash = TomCell::KeyHash(component);
  if (changes_ == seen && cellTable_ != nullptr) {
    TomCell* found = WalkBucket(component, hash, seen);
    if (found != Changed()) return found;
  }
  return FindCellAgain(component, hash);
}
