#include "Kelvane.h"

#include <KorMetaClass.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>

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
  const CellSearch found = FindCell(component, scope);
  if (found.cell != nullptr && (!declaredOnly || found.cell->IsDeclared())) Join(id, *found.cell);
  return S_OK;
}

HRESULT Kelvane::RegisterComponentId(KorITomComponent* component, KorTomComponentId& id) {
  const TableInUse scope(*this);
  TomCell* joined = nullptr;
  return Register(component, id, joined, scope);
}

HRESULT Kelvane::Register(KorITomComponent* component, KorTomComponentId& id, TomCell*& joined,
                          const TableInUse& scope) {
  joined = nullptr;
  if (component == nullptr)
    return KOR_TOM_REPORT(KorTomDebugFct, "NULL Register ComponentId", kReportFile);
  IdentifierRing::Detach(id);
  // Decided from what the search found: a callback may have moved `id`.
  const CellSearch found = FindCell(component, scope);
  HRESULT result = E_FAIL;
  if (found.cell != nullptr) {
    if (Join(id, *found.cell)) {
      joined = found.cell;
      return S_OK;
    }
  } else if (found.outcome != CellSearch::Outcome::kFailed) {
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
  const TableInUse scope(*this);
  TomCell* cell = nullptr;
  const HRESULT result = Register(component, id, cell, scope);
  // Nothing has called out since the cell was joined. A killed cell is never
  // declared again.
  if (SUCCEEDED(result) && cell != nullptr && cell->LifeState() >= 0) cell->MarkDeclared();
  KELVANE_DIAG_DECLARED(cell);
  return result;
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
  KillEveryCell();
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
    if (!cell.IsDeclaredInHashTable()) {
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
    cell.KillPinned();
    cell.ReleaseIfUnused();
  }
}

void Kelvane::KillCellCarefully(TomCell& cell) {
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
    ++changes_;
    return;
  }
  Release();
}

void Kelvane::Settle() {
  const unsigned char deferred = deferred_;
  deferred_ = 0;
  // Declarations after the emptying may have filled it again: those cells
  // are killed with the table object, or stay until the next emptying.
  if ((deferred & kDropCellTable) != 0 && cellTable_ != nullptr && cellTable_->Size() == 0)
    DropCellTable();
  if ((deferred & kRelease) != 0) Release();
}

Kelvane::CellSearch Kelvane::WalkOn(KorITomComponent* component, unsigned hash, int skip,
                                    std::uint64_t changes, bool declaredOnly) {
  const KorHashTable& cells = cellTable_->Table();
  int bucket = 0;
  int position = 0;
  if (cells.KeyLocatePosition(hash, bucket, position) == nullptr)
    return NoneInBucket(component, hash, declaredOnly);
  // The walk ends when Next passes into a later bucket.
  const int wanted = bucket;
  int walk = 0;
  for (void* item = cells.Next(bucket, walk); item != nullptr && bucket == wanted;
       item = cells.Next(bucket, walk)) {
    if (skip > 0) {
      --skip;
      continue;
    }
    TomCell* const cell = static_cast<TomCell*>(item);
    KorITomComponent* const held = cell->Component();
    if (held == nullptr) continue;
    const int equal = component->IsEqual(held);
    if (changes_ != changes) return FindCellCarefully(component, hash, false, declaredOnly);
    if (equal == 0) continue;
    if (declaredOnly ? cell->IsDeclaredInHashTable() : cell->IsInHashTable())
      return CellSearch::Found(cell);
    break;
  }
  return NoneInBucket(component, hash, declaredOnly);
}

// The cells of a bucket, each pinned while the copy lives: what a careful
// search compares, whatever the compares do to the hash table. Small copies
// live inline; a larger one takes its storage from the global allocation, and
// a copy that cannot grow says so.
class Kelvane::PinnedCells {
 public:
  PinnedCells() noexcept = default;
  PinnedCells(const PinnedCells&) = delete;
  PinnedCells& operator=(const PinnedCells&) = delete;
  ~PinnedCells() {
    for (std::size_t i = 0; i < size_; ++i) cells_[i]->Unpin();
    if (cells_ != inline_) delete[] cells_;
  }

  std::size_t Size() const noexcept { return size_; }
  TomCell* operator[](std::size_t i) const noexcept { return cells_[i]; }
  bool Contains(const TomCell* cell) const noexcept {
    return std::find(cells_, cells_ + size_, cell) != cells_ + size_;
  }
  // False when there is no storage for one more.
  bool Add(TomCell* cell) noexcept {
    if (size_ == capacity_ && !Grow()) return false;
    cell->Pin();
    cells_[size_++] = cell;
    return true;
  }

 private:
  bool Grow() noexcept {
    const std::size_t capacity = capacity_ * 2;
    Slot* grown = new (std::nothrow) Slot[capacity];
    if (grown == nullptr) return false;
    std::copy(cells_, cells_ + size_, grown);
    if (cells_ != inline_) delete[] cells_;
    cells_ = grown;
    capacity_ = capacity;
    return true;
  }

  using Slot = TomCell*;
  Slot inline_[16];
  Slot* cells_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 16;
};


Kelvane::CellSearch Kelvane::FindCellCarefully(KorITomComponent* component, unsigned hash,
                                               bool bucketCompared, bool declaredOnly) {
  const CellSearch found = CompareCarefully(component, hash, bucketCompared);
  if (declaredOnly && found.cell != nullptr && !found.cell->IsDeclared()) return CellSearch::Missing();
  return found;
}

Kelvane::CellSearch Kelvane::CompareCarefully(KorITomComponent* component, unsigned hash,
                                              bool bucketCompared) {
  PinnedCells compared;
  for (int round = 0;; ++round) {
    // Let go during the search: it answers from this table no more.
    if (cellTable_ == nullptr || (deferred_ & kRelease) != 0) return CellSearch::Missing();
    if (round == kSearchRounds) return CellSearch::Failed();
    const std::uint64_t before = changes_;
    if (!bucketCompared) {
      const CellSearch found = CompareBucketCopy(component, hash, compared);
      if (found.outcome != CellSearch::Outcome::kMissing) return found;
      // Cells that came in while this round compared may be the component's:
      // another round compares them.
      if (changes_ != before) continue;
    }
    bucketCompared = false;
    if (pending_ == nullptr) return CellSearch::Missing();
    // The compares with registrations' components call out as well; cells
    // they bring in are compared in another round.
    const CellSearch pending = FindPending(component);
    if (pending.outcome == CellSearch::Outcome::kFound || changes_ == before) return pending;
  }
}

Kelvane::CellSearch Kelvane::CompareBucketCopy(KorITomComponent* component, unsigned hash,
                                               PinnedCells& compared) {
  // A copy of the bucket's cells not compared yet, taken with nothing called
  // out, through the typed wrapper: the collection's inline walk is kept to
  // the hot lookups.
  const std::size_t first = compared.Size();
  int bucket = 0;
  int position = 0;
  if (cellTable_->KeyLocatePosition(static_cast<int>(hash), bucket, position) != nullptr) {
    const int wanted = bucket;
    int walk = 0;
    for (TomCell* cell = cellTable_->Next(bucket, walk); cell != nullptr && bucket == wanted;
         cell = cellTable_->Next(bucket, walk)) {
      if (first != 0 && compared.Contains(cell)) continue;
      if (!compared.Add(cell)) return CellSearch::Failed();
    }
  }
  for (std::size_t i = first; i < compared.Size(); ++i) {
    TomCell* cell = compared[i];
    KorITomComponent* held = cell->Component();
    if (held == nullptr || !cell->IsInHashTable()) continue;
    const int equal = component->IsEqual(held);
    if ((deferred_ & kRelease) != 0) return CellSearch::Missing();
    // The pin kept the cell; whether it is still the component's cell is
    // read from it now.
    if (equal != 0 && cell->IsInHashTable()) return CellSearch::Found(cell);
  }
  return CellSearch::Missing();
}

Kelvane::CellSearch Kelvane::FindPending(KorITomComponent* component) {
  // The cells belong to registrations further up the stack, which pin them
  // and outlive this search; registrations that compares start and end lie
  // above them.
  for (TomCell* cell = pending_; cell != nullptr; cell = cell->outerPending_) {
    // A registration's cell holds its component from before any call out
    // until a kill.
    KorITomComponent* const held = cell->Component();
    if (cell->LifeState() < 0 || held == nullptr) continue;
    const int equal = component->IsEqual(held);
    // A compare may have killed it.
    if (equal != 0 && cell->LifeState() >= 0) return CellSearch::Found(cell);
  }
  return CellSearch::Missing();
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
