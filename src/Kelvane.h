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

class CellSearch;

// Kelvane owns the hash table of cells of one session table: it finds or makes
// the cell of a component, and empties itself when the last handle on it goes.
// Clients reach it only as KorTomInSession, through its tie; it answers no
// other interface. Its storage comes from the C heap. It is never copied.
//
// Calls out of the library (a component's GetImpl, IsNull, IsEqual, AddRef,
// Release, and the collection's own calls of the hash function) may withdraw
// cells, declare, or end the last session, which empties this table and lets
// it go. Every operation that calls out while it walks or changes the hash
// table of cells holds a TableInUse for its whole length: while one is open
// the table object and its hash table of cells stay in existence, and the
// scope tells from its own snapshot of the change count whether the hash table
// changed under it. Cells it uses across a call out it pins (KeepAlive). The
// components that kills and the ends of cells let go of while an operation
// other than an emptying uses the table are released when the last scope
// closes: what a search hands a compare outlives the compare.
class Kelvane final : public KorBaseUnknown {
 public:
  Kelvane() noexcept
      : firstHandle_(nullptr),
        cellTable_(nullptr),
        pending_(nullptr),
        changes_(0),
        inUse_(0),
        deferred_(0),
        emptyings_(0),
        letGoDepth_(0) {}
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
  HRESULT FindComponentId(KorITomComponent* component, KorTomComponentId& id) {
    return Locate(component, id, false);
  }
  // FindComponentId, keeping `id` only on a declared cell: the lookup of a
  // table handle.
  HRESULT LocateDeclared(KorITomComponent* component, KorTomComponentId& id) {
    return Locate(component, id, true);
  }
  // LocateDeclared of a non-null component into `fresh`, an identifier being
  // constructed whose links hold nothing yet, and of which no callback can
  // know. True when it joined a cell, which wrote its links; on false they
  // may still hold nothing. The calls out it makes are taken not to
  // throw, as everywhere in the library: no unwinding path costs the lookup
  // a protected frame. Inline, beside the search's fast path in CellSearch.h.
  bool LocateDeclaredFresh(KorITomComponent* component, KorTomComponentId& fresh) noexcept;
  // Finds or makes the cell of `component` and attaches `id` to it.
  HRESULT RegisterComponentId(KorITomComponent* component, KorTomComponentId& id);
  // RegisterComponentId, then marks the cell declared. Its calls out are
  // taken not to throw, as the lookup's: no unwinding path costs the
  // declaration a protected frame.
  HRESULT DeclareInSession(KorITomComponent* component, KorTomComponentId& id) noexcept;
  // Withdraws the cell `id` designates, through its agent.
  HRESULT RemoveComponentId(KorTomComponentId& id);
  // Kills every cell and destroys the hash table of cells; stays usable.
  void ClearTable();
  // ClearTable, then drops the reference the table was created with.
  void ReleaseIfUnowned();
  // Marks `cell` as having left the hash table and takes it out. Out of line
  // for the registration and the emptying, whose frames it would crowd.
  [[gnu::noinline]] void ForgetCell(TomCell* cell) noexcept;
  // ForgetCell, inline: the form of the cell's own leaving, which every
  // withdrawal's kill goes through. True when, as it ends, another operation
  // that may be searching uses the table: a release of the cell's component
  // then waits (PutOffRelease), and the table is there for that.
  bool TakeOut(TomCell& cell) noexcept;
  // TakeOut inside an emptying that no other operation uses: the emptying's
  // scope keeps the table and its hash table through the removal's call out,
  // and the answer would be false.
  void TakeOutInEmptying(TomCell& cell) noexcept;
  // The release of a component that a cell of this table let go of (a kill,
  // the end of a cell). While an operation other than an emptying uses the
  // table (a TableInUse is open), a search may be comparing with that very
  // component, which the table alone may hold: the release is put off to
  // the end of the last scope, so that what the library passed to a callee
  // outlives the call.
  void ReleaseComponent(KorITomComponent* component) {
    if (SearchMayBeUnderWay()) {
      PutOffRelease(component);
    } else {
      component->Release();
    }
  }
  // Keeps `component`'s release for the end of the last scope.
  void PutOffRelease(KorITomComponent* component) noexcept {
    PutOff(component, nullptr);
  }

  const KorHashTabTomCell* CellTable() const noexcept { return cellTable_; }
  // Whether an operation that may be searching uses the table: a scope is
  // open besides the emptyings' own.
  bool SearchMayBeUnderWay() const noexcept { return inUse_ > emptyings_; }
  // SearchMayBeUnderWay, out of the way of the withdrawal's inline path.
  [[gnu::noinline, gnu::cold]] bool SearchMayBeUnderWayCold() const noexcept;

 private:
  friend struct KorTomHandleRing;
  friend class CellSearch;  // the search for a component's cell: CellSearch.h

  // Open while an operation uses this table across calls out of the library.
  // The last one to close does what was put off meanwhile: it destroys an
  // emptied hash table of cells, and gives back the table's own reference
  // when the table was let go, which may end the table object: nothing of it
  // is touched after the scope.
  // What every scope is: the table held, and the change count when it
  // opened, which the searches inside it read.
  class ScopeOpening {
   public:
    ScopeOpening(const ScopeOpening&) = delete;
    ScopeOpening& operator=(const ScopeOpening&) = delete;

    // Whether the hash table of cells changed (an insertion, a removal, the
    // emptying) since the scope opened.
    bool Changed() const noexcept { return table_.changes_ != changes_; }
    // The change count when the scope opened, for a search that goes on out
    // of line.
    std::uint64_t ChangesAtOpening() const noexcept { return changes_; }

   protected:
    explicit ScopeOpening(Kelvane& table) noexcept : table_(table), changes_(table.changes_) {
      ++table_.inUse_;
    }
    ~ScopeOpening() = default;

    Kelvane& table_;
    const std::uint64_t changes_;
  };
  class TableInUse : public ScopeOpening {
   public:
    explicit TableInUse(Kelvane& table) noexcept : ScopeOpening(table) {}
    ~TableInUse() {
      if (--table_.inUse_ == 0 && table_.deferred_ != 0) table_.Settle();
    }
  };
  // A TableInUse that the declaration closes by hand, since it answers from
  // what the last scope's end lets go of: Close, and when that says so,
  // SettleDeclaration.
  class TableInUseByHand : public ScopeOpening {
   public:
    explicit TableInUseByHand(Kelvane& table) noexcept : ScopeOpening(table) {}
    // Closes the scope; true when it was the last and left work to settle.
    bool Close() noexcept { return --table_.inUse_ == 0 && table_.deferred_ != 0; }
  };

  // A registration under way: its new cell is findable by the searches of an
  // equal component before it is in the hash table of cells, so that the
  // calls out of its making (the component's AddRef, the insertion's hash)
  // cannot make a second cell for the component. Registrations nest: their
  // cells form a stack on the table, linked through the cells themselves,
  // which the registrations pin, so that the record costs no memory of its
  // own.
  class PendingCell {
   public:
    PendingCell(Kelvane& table, TomCell& cell) noexcept : table_(table), cell_(cell) {
      cell_.outerPending_ = table_.pending_;
      table_.pending_ = &cell_;
    }
    PendingCell(const PendingCell&) = delete;
    PendingCell& operator=(const PendingCell&) = delete;
    ~PendingCell() {
      assert(table_.pending_ == &cell_ && "registrations end in the reverse order of their start");
      table_.pending_ = cell_.outerPending_;
    }

   private:
    Kelvane& table_;
    TomCell& cell_;
  };

  // Bits of deferred_: what the last TableInUse to close must do.
  static constexpr unsigned char kDropCellTable = 1;
  static constexpr unsigned char kRelease = 2;
  static constexpr unsigned char kPutOff = 4;  // releases and unpins put off
  // RemoveComponentId when a glue answers IID_KorTomCell with `glued`.
  [[gnu::noinline]] static HRESULT RemoveThroughGlue(void* glued);
  // RemoveComponentId's answer when the identifier gives no agent.
  [[gnu::noinline, gnu::cold]] static HRESULT NoAgent();

  // FindComponentId and LocateDeclared.
  HRESULT Locate(KorITomComponent* component, KorTomComponentId& id, bool declaredOnly);
  // RegisterComponentId inside the caller's `scope`, telling which cell `id`
  // was attached to. Inline into its two callers (Kelvane.cpp), the
  // declaration's above all, whatever the compiler's budget.
  [[gnu::always_inline]] inline HRESULT Register(KorITomComponent* component,
                                                 KorTomComponentId& id, TomCell*& joined,
                                                 const ScopeOpening& scope);
  // Makes, inserts and joins the cell of a component that has none, and
  // first the hash table of cells when `noTable`, as a search found. A hash
  // table of cells, once made, stays while an operation uses the table
  // object (DropCellTable waits for the last TableInUse), so a search that
  // found one leaves one.
  HRESULT MakeCell(KorITomComponent* component, KorTomComponentId& id, TomCell*& joined,
                   bool noTable);
  // MakeCell's steps from the new cell `cell`, findable as pending while its
  // component's AddRef and the insertion's hash call out.
  HRESULT InsertPending(TomCell& cell, KorITomComponent* component, KorTomComponentId& id);

  // Attaches `id` to `cell`, which a search found with nothing called out
  // since. False, with `id` empty, when a call out on the way killed it.
  bool Join(KorTomComponentId& id, TomCell& cell);
  // Before an operation answers `id` on `cell`, which it joined: when its
  // scope is the only one open, what was put off meanwhile is let go now,
  // since nothing compares any more, and the operation answers from what
  // that left. False, with `id` empty, when the releases' calls out killed
  // the cell or moved `id`. Rare, and kept out of the operations' frames.
  [[gnu::noinline, gnu::cold]] bool KeptAfterPutOff(KorTomComponentId& id, TomCell& cell);
  // The answer of a registration that joined `id` to `joined` (null for
  // none) with `result`, once KeptAfterPutOff: E_FAIL when that failed.
  [[gnu::noinline, gnu::cold]] HRESULT AnswerAfterPutOff(KorTomComponentId& id, TomCell* joined,
                                                         HRESULT result);
  // What the declaration's TableInUseByHand leaves when it closes as the last
  // one with work left: the scope opened again for AnswerAfterPutOff, then
  // closed as any. May end the table object.
  [[gnu::noinline, gnu::cold]] HRESULT SettleDeclaration(KorTomComponentId& id, HRESULT result);
  // Join when `id` designates a cell already (a callback moved it there):
  // leaving that cell may call out, so `cell` is pinned through it.
  [[gnu::noinline]] bool JoinCarefully(KorTomComponentId& id, TomCell& cell);

  // The three steps of ClearTable.
  void DetachHandles() noexcept;
  void KillEveryCell();
  // The emptying's kill of a cell that is not a declared one in the hash
  // table: one that is leaving the hash table already is taken out, one not
  // declared stays in it, released if unused. Rare, and kept out of the
  // emptying's loop.
  [[gnu::noinline, gnu::cold]] void KillCellCarefully(TomCell& cell);
  void DropCellTable() noexcept;
  // What the last TableInUse to close does; may end the table object.
  [[gnu::noinline]] void Settle();
  // Keeps a component's release, or a pinned cell's unpin, for the end of
  // the last scope: one of the two is given. Without memory for it, it is
  // let go at once.
  [[gnu::noinline, gnu::cold]] void PutOff(KorITomComponent* component, TomCell* pinned) noexcept;
  // Settle's releases and unpins of what was put off, inside a scope of its
  // own: what they put off in turn is let go too, and the scope's end then
  // settles the rest.
  [[gnu::noinline, gnu::cold]] void LetGoPutOff();
  // Lets go of one entry of what was put off: an unpin or a release.
  static void LetGo(KorITomComponent* component, TomCell* pinned);

  static KorMetaClass* metaClass_;

  KorTom* firstHandle_;
  KorHashTabTomCell* cellTable_;
  TomCell* pending_;          // the cell of the innermost registration under way
  std::uint64_t changes_;     // structural changes of the hash table of cells
  int inUse_;                 // TableInUse scopes open
  unsigned char deferred_;    // kDropCellTable, kRelease, kPutOff: for the last scope
  // In the padding, so that the table object keeps its size:
  unsigned char emptyings_;   // of the scopes open, the emptyings' (ClearTable)
  unsigned char letGoDepth_;  // scopes open when the table was let go (at most 255)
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
  static constexpr bool kMostlyAlone = false;
};
using HandleRing = AttachmentRing<KorTomHandleRing>;

// TomCellAgent serves the light interface KorTomCell of one cell. It is glued
// to the cell under IID_KorTomCell with itself as the value, which is how the
// cell finds it again; RemoveCell withdraws the cell and unglues the agent.
// It answers QueryInterface for no interface. It is never copied.
class TomCellAgent final : public KorTomCell {
 public:
  // A new agent, count 1, glued to `cell`, from the global allocation; null
  // when memory is short.
  static TomCellAgent* Make(TomCell& cell) noexcept;
  TomCellAgent(const TomCellAgent&) = delete;
  TomCellAgent& operator=(const TomCellAgent&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT RemoveCell() override;
  // RemoveCell for a caller whose own reference keeps this agent through the
  // call: the withdrawal of the table object, which made it.
  HRESULT RemoveCellHeld();

 private:
  explicit TomCellAgent(TomCell& cell) noexcept;
  ~TomCellAgent() { KELVANE_DIAG_ENDED(Agents); }

  ULONG refs_;
  KorTomComponentIdGlue glue_;
};

// Inline, as the withdrawal that makes an agent is.
inline TomCellAgent::TomCellAgent(TomCell& cell) noexcept : refs_(1) {
  KELVANE_DIAG_BORN(Agents);
  KorTomGlueRing::Label(glue_, IID_KorTomCell, static_cast<IUnknown*>(this));
  GlueRing::AttachDetached(glue_, cell);
}

inline TomCellAgent* TomCellAgent::Make(TomCell& cell) noexcept {
  // The throwing form of the global allocation, caught here: it costs the
  // withdrawal no wrapper.
  try {
    return new TomCellAgent(cell);
  } catch (...) {
    return nullptr;
  }
}

inline bool Kelvane::TakeOut(TomCell& cell) noexcept {
  cell.MarkLeft();
  if (cellTable_ == nullptr) return SearchMayBeUnderWayCold();
  // The removal hashes the cell, which asks its component. The held table
  // directly: one call into the runtime, where the typed wrapper would add
  // its own.
  const TableInUse scope(*this);
  cellTable_->Table().Remove(&cell);
  ++changes_;
  // Another scope than this one is open, and not only emptyings: rare.
  return __builtin_expect(inUse_ != 1, 0) && inUse_ - 1 > emptyings_;
}

inline void Kelvane::TakeOutInEmptying(TomCell& cell) noexcept {
  assert(cellTable_ != nullptr && emptyings_ != 0 && !SearchMayBeUnderWay());
  cell.MarkLeft();
  cellTable_->Table().Remove(&cell);
  ++changes_;
}

inline bool Kelvane::Join(KorTomComponentId& id, TomCell& cell) {
  if (KorTomIdentifierCell::Of(id) != nullptr) return JoinCarefully(id, cell);
  IdentifierRing::Attach(id, cell);
  return true;
}
