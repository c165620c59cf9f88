#include "Kelvane.h"

#include <KorMetaClass.h>

#include <cassert>
#include <cstdlib>
#include <new>

#include "CellSearch.h"
#include "KeepAlive.h"
#include "KorTomInSession.h"
#include "KorTomTie.h"
#include "TomCell.h"

namespace {

// Kelvane answers KorTomInSession through this tie.
class TieKorTomInSessionKelvane final
    : public KorTomTie<TieKorTomInSessionKelvane, KorTomInSession, Kelvane, IID_KorTomInSession> {
 public:
  HRESULT DeclareInSession(KorITomComponent* component, KorTomComponentId& id) override {
    KELVANE_DIAG_ENTRY();
    return Implement([&](Kelvane& table) { return table.DeclareInSession(component, id); });
  }
  HRESULT RemoveFromSession(KorTomComponentId& id) override {
    KELVANE_DIAG_ENTRY();
    return Implement([&](Kelvane& table) { return table.RemoveComponentId(id); });
  }
};

// Table objects are made only by the session holder, never by the runtime.
KorBaseUnknown* CreateNoTable() { return nullptr; }

// What the tables' last scopes are to let go of (Kelvane::PutOff), in order,
// each with its table: module-wide, as the library is used from one thread
// at a time, so that a table object keeps its size. Storage from the C heap,
// while anything is put off.
struct PutOffEntry {
  Kelvane* table;  // null once let go
  KorITomComponent* component;  // to release, or
  TomCell* pinned;              // to unpin
};
PutOffEntry* putOffEntries = nullptr;
std::size_t putOffSize = 0;
std::size_t putOffCapacity = 0;
int putOffWalks = 0;  // LetGoPutOff under way, nested through their calls out

}  // namespace

KorMetaClass* Kelvane::metaClass_ = nullptr;

extern "C" KorBaseUnknown* CreateTIEKorTomInSessionKelvane(KorBaseUnknown* implementation,
                                                            KorBaseUnknown* second) {
  return TieKorTomInSessionKelvane::Create(implementation, second, &CreateNoTable);
}

void* Kelvane::operator new(std::size_t size) noexcept { return std::malloc(size); }

void Kelvane::operator delete(void* storage) noexcept { std::free(storage); }

Kelvane::~Kelvane() {
  KELVANE_DIAG_ENTRY();
  assert(inUse_ == 0 && "a table object ends only when no operation uses it");
  ClearTable();
  assert((deferred_ & kPutOff) == 0 && "the emptying's scope let go of what it put off");
  firstHandle_ = nullptr;
  cellTable_ = nullptr;
}

KorMetaClass* Kelvane::ClassMeta() {
  if (metaClass_ == nullptr)
    metaClass_ = fct_RetrieveMetaObject("Kelvane", KorImplementationClass,
                                        KorBaseUnknown::MetaObject(), "KorNull", "Halvorn",
                                        sizeof(Kelvane));
  return metaClass_;
}

HRESULT Kelvane::QueryInterface(const IID& iid, void** out) {
  KELVANE_DIAG_ENTRY();
  if (out != nullptr) *out = nullptr;
  if (KorIsEqualIID(iid, IID_KorTomInSession)) return KorBaseUnknown::QueryInterface(iid, out);
  return E_FAIL;
}

ULONG Kelvane::AddRef() {
  KELVANE_DIAG_ENTRY();
  return KorBaseUnknown::AddRef();
}

ULONG Kelvane::Release() {
  KELVANE_DIAG_ENTRY();
  return KorBaseUnknown::Release();
}

const KorMetaClass* Kelvane::GetMetaObject() const { return ClassMeta(); }

// The runtime's own answers, read from GetMetaObject: the class's metaclass.
const char* Kelvane::IsA() const { return KorBaseUnknown::IsA(); }

int Kelvane::IsAKindOf(const char* className) const { return KorBaseUnknown::IsAKindOf(className); }

HRESULT Kelvane::Locate(KorITomComponent* component, KorTomComponentId& id, bool declaredOnly) {
  const TableInUse scope(*this);
  // Leaving the old cell may delete it and release its component.
  IdentifierRing::Detach(id);
  if (component == nullptr)
    return KOR_TOM_REPORT(KorTomDebugFct, "NULL RegisterComponentId", kReportFile);
  const CellSearch found = CellSearch::FindCell(*this, component, scope);
  if (found.cell != nullptr && (!declaredOnly || found.cell->IsDeclared()) &&
      Join(id, *found.cell) && deferred_ != 0)
    KeptAfterPutOff(id, *found.cell);
  return S_OK;
}

HRESULT Kelvane::RegisterComponentId(KorITomComponent* component, KorTomComponentId& id) {
  const TableInUse scope(*this);
  TomCell* joined = nullptr;
  const HRESULT result = Register(component, id, joined, scope);
  if (deferred_ != 0) return AnswerAfterPutOff(id, joined, result);
  return result;
}

inline HRESULT Kelvane::Register(KorITomComponent* component, KorTomComponentId& id,
                                 TomCell*& joined, const ScopeOpening& scope) {
  joined = nullptr;
  if (component == nullptr)
    return KOR_TOM_REPORT(KorTomDebugFct, "NULL Register ComponentId", kReportFile);
  IdentifierRing::Detach(id);
  // Decided from what the search found: a callback may have moved `id`.
  const CellSearch found = CellSearch::FindCell(*this, component, scope);
  HRESULT result = E_FAIL;
  if (found.cell != nullptr) {
    if (Join(id, *found.cell)) {
      joined = found.cell;
      return S_OK;
    }
  } else if (found.outcome < CellSearch::Outcome::kFailed) {
    // A search that failed, or found the table let go meanwhile, makes no
    // cell: the component may have one already that it could not see.
    result = MakeCell(component, id, joined, found.outcome == CellSearch::Outcome::kNoTable);
    if (SUCCEEDED(result)) return result;
  }
  // A failure leaves `id` empty, wherever a callback put it.
  IdentifierRing::Detach(id);
  return result;
}

HRESULT Kelvane::MakeCell(KorITomComponent* component, KorTomComponentId& id, TomCell*& joined,
                          bool noTable) {
  assert(noTable == (cellTable_ == nullptr));
  if (noTable) {
    cellTable_ = new (std::nothrow)
        KorHashTabTomCell(HashKeyTomCell_InSession, CompareTomCell_InSession, 256);
    if (cellTable_ == nullptr) {
      KOR_TOM_REPORT(KorTomDebugFct, "ALLOCATION FAILED", kReportFile);
      return E_OUTOFMEMORY;
    }
  }
  // Made without its component, so that it is findable before the AddRef.
  TomCell* const cell = new TomCell_InSession(nullptr, this);
  if (cell == nullptr) return KOR_TOM_REPORT(KorTomDebugFct, "NULL RegisterComponentId", kReportFile);
  KELVANE_DIAG_CELL_MADE(*cell, component);
  // Until `id` holds it; a cell that goes nowhere is let go (which releases
  // its component) when the pin ends.
  const KeepAlive<TomCell> protectCell(*cell);
  const HRESULT result = InsertPending(*cell, component, id);
  if (FAILED(result)) {
    cell->ReleaseIfUnused();
    return result;
  }
  joined = cell;
  return S_OK;
}

HRESULT Kelvane::InsertPending(TomCell& cell, KorITomComponent* component, KorTomComponentId& id) {
  const PendingCell pending(*this, cell);
  cell.TakeComponent(component);
  // Declared and withdrawn by the AddRef's callbacks: nothing to insert.
  if (cell.LifeState() < 0) return E_FAIL;
  // The insertion hashes the cell, which asks its component.
  KELVANE_DIAG_GROWTH_WATCH(cellTable_);
  if (cellTable_->Insert(&cell) == 0) {
    KOR_TOM_REPORT(KorTomDebugFct, "ALLOCATION FAILED", kReportFile);
    return E_OUTOFMEMORY;
  }
  ++changes_;
  cell.MarkInserted();
  // Killed by the hash's callbacks before it was in: it comes out again.
  if (cell.LifeState() < 0) {
    ForgetCell(&cell);
    return E_FAIL;
  }
  return Join(id, cell) ? S_OK : E_FAIL;
}

HRESULT Kelvane::DeclareInSession(KorITomComponent* component, KorTomComponentId& id) noexcept {
  // Open until the cell is marked: a table let go meanwhile then kills it.
  TableInUseByHand scope(*this);
  TomCell* cell = nullptr;
  HRESULT result = Register(component, id, cell, scope);
  // The diagnostics build asks the component's class here (IsA, a call out),
  // before the mark: a cell that its callbacks kill, or take `id` from, is
  // not declared, and the declaration fails with `id` empty.
  KELVANE_DIAG_NAME(cell, id, result);
  // Nothing has called out since the cell was joined. A killed cell is never
  // declared again.
  if (SUCCEEDED(result) && cell != nullptr && cell->LifeState() >= 0) cell->MarkDeclared();
  KELVANE_DIAG_DECLARED(cell);
  if (scope.Close()) return SettleDeclaration(id, result);
  return result;
}

HRESULT Kelvane::SettleDeclaration(KorTomComponentId& id, HRESULT result) {
  HRESULT answer = result;
  {
    const TableInUse scope(*this);
    // Nothing has called out since the declaration: a success left `id` on
    // the cell it declared.
    answer = AnswerAfterPutOff(id, KorTomIdentifierCell::Of(id), result);
  }
  // The scope's end settled the rest; the table object may be gone.
  return answer;
}

HRESULT Kelvane::RemoveComponentId(KorTomComponentId& id) {
  // The identifier's query for IID_KorTomCell, asked of its cell: a glue
  // answers first; otherwise the answer is a new agent of this library's own,
  // whose operations are then called directly.
  TomCell* const cell = KorTomIdentifierCell::Of(id);
  if (cell == nullptr) return NoAgent();
  if (void* const glued = cell->GluedAnswer(IID_KorTomCell)) return RemoveThroughGlue(glued);
  TomCellAgent* const agent = TomCellAgent::Make(*cell);
  if (agent == nullptr) return NoAgent();
  // This reference keeps the agent through the withdrawal's calls out.
  const HRESULT result = agent->RemoveCellHeld();
  agent->Release();
  return result;
}

HRESULT Kelvane::RemoveThroughGlue(void* glued) {
  // The value read once is the one counted, asked and released.
  KorTomCell* const answer = static_cast<KorTomCell*>(static_cast<IUnknown*>(glued));
  answer->AddRef();
  const HRESULT result = answer->RemoveCell();
  answer->Release();
  return result;
}

HRESULT Kelvane::NoAgent() {
  return KOR_TOM_REPORT(KorTomDebugFct, "NULL QueryInterface", kReportFile);
}

void Kelvane::ClearTable() {
  DetachHandles();
  if (cellTable_ == nullptr) return;
  const TableInUse scope(*this);
  assert(emptyings_ < 255 && "emptyings of one table nest a few deep at most");
  ++emptyings_;
  KillEveryCell();
  --emptyings_;
  // Searches under way still read the (now empty) hash table of cells: it
  // goes when the last operation using the table is done, this one included.
  deferred_ |= kDropCellTable;
}

void Kelvane::DetachHandles() noexcept {
  // Handles still attached leave without telling this table, which must not
  // empty and release itself inside its own emptying.
  while (firstHandle_ != nullptr) {
    KorTom& handle = *firstHandle_;
    if (FAILED(HandleRing::DetachQuietly(handle))) HandleRing::ForceDetach(handle);
  }
  firstHandle_ = nullptr;
}

void Kelvane::KillEveryCell() {
  KELVANE_DIAG_EMPTYING();
  // Each cell found is taken out, and the walk goes on from its bucket, so
  // that no bucket is scanned twice; it ends with a pass from bucket 0 that
  // finds nothing, which catches cells declared meanwhile (component
  // destructors run here) in buckets already passed. Linear on any collection
  // whose walks keep the contract, whatever it remembers of its buckets. The
  // hash table of cells stays while the caller's scope is open.
  KorHashTable& cells = cellTable_->Table();
  // Another operation uses the table (this emptying runs inside one of its
  // calls out): a search may be comparing with any cell's component, so
  // every cell goes the careful way, whose releases wait for the last scope.
  const bool othersInUse = SearchMayBeUnderWay();
  int bucket = 0;
  bool fromStart = true;
  for (;;) {
    int position = 0;
    void* const item = cells.Next(bucket, position);
    if (item == nullptr) {
      if (fromStart) break;
      bucket = 0;
      fromStart = true;
      continue;
    }
    fromStart = false;
    TomCell& cell = *static_cast<TomCell*>(item);
    KELVANE_DIAG_KILL(cell, Emptying);
    // While another operation uses the table, every cell goes the careful
    // way, as does one that is not a declared cell in the hash table.
    if (othersInUse || !cell.IsDeclaredInHashTable()) {
      KillCellCarefully(cell);
      continue;
    }
    // A declared cell in the hash table (outside registrations, every cell):
    // the collection's removal may ask its component for its hash, as the
    // release may run its destructor, and either may call back, dropping the
    // cell's other attachments, withdrawing or declaring. Pinned through the
    // kill, which marks it killed and as having left before the removal, as
    // a withdrawal's does; it goes, if nothing holds it, when the pin ends.
    const KeepAlive<TomCell> protectCell(cell);
    cell.KillInEmptying();
    cell.ReleaseIfUnused();
  }
}

void Kelvane::KillCellCarefully(TomCell& cell) {
  // A cell in its own destructor is leaving already: its removal further up
  // asked for the hash, which ended the session. It is only taken out, or
  // the walk would find it for ever; nothing else of it is touched.
  if (cell.IsDying()) {
    ForgetCell(&cell);
    return;
  }
  // A cell not declared keeps its component when it leaves, and goes with
  // its last identifier; while another operation uses the table, a search
  // may be comparing with that component: the cell is held, pinned, till
  // the last scope ends.
  if (cell.LifeState() == 0 && SearchMayBeUnderWay()) {
    cell.Pin();
    PutOff(nullptr, &cell);
  }
  // The kill's release of the component may drop the cell's other
  // attachments: the cell goes, if nothing holds it, when the pin ends.
  const KeepAlive<TomCell> protectCell(cell);
  // A cell answered by the walk although it reads as having left is being
  // taken out by a removal further up, whose hash function ended the
  // session: it is taken out here, or the walk would find it for ever.
  const bool leaving = !cell.IsInHashTable();
  cell.KillCell();
  // A cell that was not declared is not taken out by the kill.
  if (leaving || cell.IsInHashTable()) ForgetCell(&cell);
  cell.ReleaseIfUnused();
}

void Kelvane::DropCellTable() noexcept {
  delete cellTable_;
  cellTable_ = nullptr;
  ++changes_;
}

void Kelvane::ReleaseIfUnowned() {
  ClearTable();
  // An operation under way uses this table: the release waits for the last
  // one to be done, and the change count tells its searches.
  if (inUse_ != 0) {
    deferred_ |= kRelease;
    // Past 255 open scopes a search may miss that it saw the table let go.
    letGoDepth_ = static_cast<unsigned char>(inUse_ < 255 ? inUse_ : 255);
    ++changes_;
    return;
  }
  Release();
}

void Kelvane::Settle() {
  if ((deferred_ & kPutOff) != 0) {
    LetGoPutOff();
    return;
  }
  const unsigned char deferred = deferred_;
  deferred_ = 0;
  // Declarations after the emptying may have filled it again: those cells
  // are killed with the table object, or stay until the next emptying.
  if ((deferred & kDropCellTable) != 0 && cellTable_ != nullptr && cellTable_->Size() == 0)
    DropCellTable();
  if ((deferred & kRelease) != 0) Release();
}

bool Kelvane::SearchMayBeUnderWayCold() const noexcept { return SearchMayBeUnderWay(); }

void Kelvane::PutOff(KorITomComponent* component, TomCell* pinned) noexcept {
  if (putOffSize == putOffCapacity) {
    const std::size_t capacity = putOffCapacity == 0 ? 8 : putOffCapacity * 2;
    void* const grown = std::realloc(putOffEntries, capacity * sizeof *putOffEntries);
    if (grown == nullptr) {
      // No memory to wait with: let go at once.
      LetGo(component, pinned);
      return;
    }
    putOffEntries = static_cast<PutOffEntry*>(grown);
    putOffCapacity = capacity;
  }
  putOffEntries[putOffSize++] = {this, component, pinned};
  deferred_ |= kPutOff;
}

void Kelvane::LetGo(KorITomComponent* component, TomCell* pinned) {
  if (pinned != nullptr) {
    pinned->Unpin();
  } else {
    component->Release();
  }
}

void Kelvane::LetGoPutOff() {
  {
    const TableInUse scope(*this);
    ++putOffWalks;
    // In the order they were put off; what they put off in turn comes after.
    // Entries are only marked as done while any walk goes on: the array
    // moves, but its indices stay.
    for (std::size_t i = 0; i < putOffSize; ++i) {
      if (putOffEntries[i].table != this) continue;
      const PutOffEntry entry = putOffEntries[i];
      putOffEntries[i].table = nullptr;
      LetGo(entry.component, entry.pinned);
    }
    deferred_ = static_cast<unsigned char>(deferred_ & ~kPutOff);
    if (--putOffWalks == 0) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < putOffSize; ++i)
        if (putOffEntries[i].table != nullptr) putOffEntries[kept++] = putOffEntries[i];
      putOffSize = kept;
      if (kept == 0) {
        std::free(putOffEntries);
        putOffEntries = nullptr;
        putOffCapacity = 0;
      }
    }
  }
  // The scope's end settled the rest; the table object may be gone.
}

bool Kelvane::KeptAfterPutOff(KorTomComponentId& id, TomCell& cell) {
  // Other operations use the table: what was put off waits for them.
  if ((deferred_ & kPutOff) == 0 || inUse_ != 1) return true;
  // The releases' calls out may drop every other hold on the cell.
  const KeepAlive<TomCell> protectCell(cell);
  LetGoPutOff();
  if (cell.LifeState() >= 0 && KorTomIdentifierCell::Of(id) == &cell) return true;
  IdentifierRing::Detach(id);
  return false;
}

HRESULT Kelvane::AnswerAfterPutOff(KorTomComponentId& id, TomCell* joined, HRESULT result) {
  if (SUCCEEDED(result) && joined != nullptr && !KeptAfterPutOff(id, *joined)) return E_FAIL;
  return result;
}

bool Kelvane::JoinCarefully(KorTomComponentId& id, TomCell& cell) {
  // Leaving the cell a callback put `id` on may delete that cell and release
  // its component, whose destructor may withdraw this one.
  const KeepAlive<TomCell> protectCell(cell);
  IdentifierRing::Attach(id, cell);
  if (cell.LifeState() >= 0 && KorTomIdentifierCell::Of(id) == &cell) return true;
  IdentifierRing::Detach(id);
  return false;
}

void Kelvane::ForgetCell(TomCell* cell) noexcept {
  if (cell != nullptr) TakeOut(*cell);
}

HRESULT TomCellAgent::QueryInterface(const IID&, void** out) {
  KELVANE_DIAG_ENTRY();
  if (out != nullptr) *out = nullptr;
  return E_FAIL;
}

ULONG TomCellAgent::AddRef() {
  KELVANE_DIAG_ENTRY();
  return ++refs_;
}

ULONG TomCellAgent::Release() {
  KELVANE_DIAG_ENTRY();
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT TomCellAgent::RemoveCell() {
  KELVANE_DIAG_ENTRY();
  // The kill releases the component, whose destructor may release the last
  // reference on this agent.
  const KeepAlive<TomCellAgent> protectThis(*this);
  return RemoveCellHeld();
}

HRESULT TomCellAgent::RemoveCellHeld() {
  TomCell* const cell = KorTomGlueRing::OwnerOf(glue_);
  if (cell == nullptr) return S_OK;
  if (cell->IsDeclared()) {
    // The kill's calls out may drop every other hold on the cell.
    const KeepAlive<TomCell> protectCell(*cell);
    KELVANE_DIAG_KILL(*cell, Withdrawal);
    cell->KillPinned();
  }
  // Still glued, the glue holds the cell past the pin; ungluing may then
  // delete it.
  glue_.KillGlue();
  return S_OK;
}
