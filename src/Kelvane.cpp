#include "Kelvane.h"

#include <KorMetaClass.h>

#include <cassert>
#include <cstdlib>
#include <new>

#include "KorTomDiagnostics.h"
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
  assert(callOuts_ == 0 && "a table object ends only when no call out of it is open");
  ClearTable();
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

HRESULT Kelvane::RegisterComponentId(KorITomComponent* component, KorTomComponentId& id) {
  if (component == nullptr) return KOR_TOM_REPORT(KorTomDebugFct, "NULL Register ComponentId", kReportFile);
  CallOut scope(*this);
  if (SUCCEEDED(FindComponentId(component, id)) && !!id) return S_OK;

  if (cellTable_ == nullptr) {
    cellTable_ = new (std::nothrow)
        KorHashTabTomCell(HashKeyTomCell_InSession, CompareTomCell_InSession, 256);
    if (cellTable_ == nullptr) {
      KOR_TOM_REPORT(KorTomDebugFct, "ALLOCATION FAILED", kReportFile);
      return E_OUTOFMEMORY;
    }
  }
  TomCell* cell = new TomCell_InSession(component, this);
  if (cell == nullptr) return KOR_TOM_REPORT(KorTomDebugFct, "NULL RegisterComponentId", kReportFile);
  KELVANE_DIAG_CELL_MADE(*cell, component);
  KELVANE_DIAG_GROWTH_WATCH(cellTable_);
  // The insertion hashes the cell, which asks its component.
  if (cellTable_->Insert(cell) == 0) {
    // Not in the table: the new cell goes again, releasing its component.
    cell->ReleaseIfUnused();
    KOR_TOM_REPORT(KorTomDebugFct, "ALLOCATION FAILED", kReportFile);
    return E_OUTOFMEMORY;
  }
  ++changes_;
  cell->MarkInserted();
  if (FAILED(IdentifierRing::Set(id, cell, 1))) {
    // No identifier holds the created cell: it leaves the table and goes.
    cell->ReleaseIfUnused();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT Kelvane::DeclareInSession(KorITomComponent* component, KorTomComponentId& id) {
  // Open until the cell is marked: a table let go meanwhile then kills it.
  CallOut scope(*this);
  const HRESULT result = RegisterComponentId(component, id);
  TomCell* cell = KorTomIdentifierCell::Of(id);
  // A killed cell is never declared again.
  if (SUCCEEDED(result) && cell != nullptr && cell->LifeState() >= 0) cell->MarkDeclared();
  KELVANE_DIAG_DECLARED(id);
  return result;
}

HRESULT Kelvane::RemoveComponentId(KorTomComponentId& id) {
  void* answer = nullptr;
  const HRESULT found = id.QueryInterface(IID_KorTomCell, &answer);
  if (FAILED(found) || answer == nullptr)
    return KOR_TOM_REPORT(KorTomDebugFct, "NULL QueryInterface", kReportFile);
  KorTomCell* agent = static_cast<KorTomCell*>(static_cast<IUnknown*>(answer));
  const HRESULT result = agent->RemoveCell();
  agent->Release();
  return result;
}

void Kelvane::ClearTable() {
  KELVANE_DIAG_EMPTYING();
  // Handles still attached leave without telling this table, which must not
  // empty and release itself inside its own emptying.
  while (firstHandle_ != nullptr) {
    KorTom& handle = *firstHandle_;
    if (FAILED(handle.SetTom(nullptr, 0))) HandleRing::ForceDetach(handle);
  }
  firstHandle_ = nullptr;

  if (cellTable_ == nullptr) return;
  // Each cell found is taken out, and the walk goes on from its bucket, so
  // that no bucket is scanned twice; it ends with a pass from bucket 0 that
  // finds nothing, which catches cells declared meanwhile (component
  // destructors run here) in buckets already passed. Linear on any collection
  // whose walks keep the contract, whatever it remembers of its buckets.
  CallOut scope(*this);
  int bucket = 0;
  int position = 0;
  bool fromStart = true;
  for (;;) {
    TomCell* cell = cellTable_->Next(bucket, position);
    if (cell == nullptr) {
      if (fromStart) break;
      bucket = 0;
      position = 0;
      fromStart = true;
      continue;
    }
    const int found = bucket;
    {
      // The local identifier holds the cell through the kill, whose release
      // of the component may drop the cell's other attachments; its
      // destruction then deletes the cell if nothing else holds it.
      KorTomComponentId hold;
      IdentifierRing::Set(hold, cell, 1);
      // A cell answered by the walk although it reads as having left is being
      // taken out by a removal further up, whose hash function ended the
      // session: it is taken out here, or the walk would find it for ever.
      const bool leaving = !cell->IsInHashTable();
      KELVANE_DIAG_KILL(*cell, Emptying);
      cell->KillCell();
      // A cell that was not declared is not taken out by the kill.
      if (leaving || cell->IsInHashTable()) ForgetCell(cell);
    }
    bucket = found;
    position = 0;
    fromStart = false;
  }
  // An outer walk still reads the (now empty) hash table of cells: it goes
  // with a later emptying or with the table object.
  if (callOuts_ == 1) {
    delete cellTable_;
    cellTable_ = nullptr;
    ++changes_;
  }
}

void Kelvane::ReleaseIfUnowned() {
  ClearTable();
  // Inside a call out of this table the release waits for the last scope;
  // the change count tells the walks under way.
  if (callOuts_ != 0) {
    releasePending_ = true;
    ++changes_;
    return;
  }
  Release();
}

TomCell* Kelvane::FindCellAgain(KorITomComponent* component, unsigned hash) {
  for (int start = 1; start < kWalkStarts; ++start) {
    if (cellTable_ == nullptr || releasePending_) return nullptr;
    TomCell* found = WalkBucket(component, hash, changes_);
    if (found != Changed()) return found;
  }
  return nullptr;
}

void Kelvane::ReleaseNow() {
  releasePending_ = false;
  Release();
}

void Kelvane::ForgetCell(TomCell* cell) noexcept {
  if (cell == nullptr) return;
  cell->MarkLeft();
  if (cellTable_ == nullptr) return;
  // The removal hashes the cell, which asks its component.
  CallOut scope(*this);
  cellTable_->Remove(cell);
  ++changes_;
}

TomCellAgent::TomCellAgent(const KorTomComponentId& id) noexcept : refs_(1) {
  KELVANE_DIAG_BORN(Agents);
  glue_.Init(id, IID_KorTomCell, static_cast<IUnknown*>(this));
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
  // reference on this agent: the agent holds itself until its glue is ended.
  AddRef();
  KorTomComponentId id;
  glue_.GetComponentId(id);
  TomCell* cell = KorTomIdentifierCell::Of(id);
  if (cell != nullptr && cell->LifeState() == 1) {
    KELVANE_DIAG_KILL(*cell, Withdrawal);
    cell->KillCell();
  }
  glue_.KillGlue();
  Release();
  return S_OK;
}
