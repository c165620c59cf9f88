#include "TomCell.h"

#include <cassert>

#include "Kelvane.h"
#include "KeepAlive.h"
#include "KorTomCell.h"

TomCell::~TomCell() {
  assert(pins_ == 0 && "a pinned cell is never deleted");
  // A cell still in the hash table leaves it marked as dying, so that an
  // emptying that its removal's hash starts leaves it alone; the table lets
  // go of its component, putting the release off while an operation uses
  // the table. Out of it, no search can be comparing with its component: the
  // release is at once.
  if (IsInHashTable() && LeaveHashTable(kDying)) {
    KorITomComponent* const component = component_;
    component_ = nullptr;
    if (component != nullptr) table_->PutOffRelease(component);
  }
  DropComponent();
  // Deleted cells have empty rings in ordinary operation; whatever is still
  // attached is let go without telling this cell, which is going away. A
  // detach that fails on a broken ring is forced, so the loops always end.
  while (firstIdentifier_ != nullptr) {
    KorTomComponentId& id = *firstIdentifier_;
    if (FAILED(IdentifierRing::DetachQuietly(id))) IdentifierRing::ForceDetach(id);
  }
  while (firstGlue_ != nullptr) {
    KorTomComponentIdGlue& glue = *firstGlue_;
    if (FAILED(GlueRing::DetachQuietly(glue))) GlueRing::ForceDetach(glue);
  }
  table_ = nullptr;
  firstGlue_ = nullptr;
}

void TomCell::ReleaseIfUnused() {
  if (firstIdentifier_ != nullptr || firstGlue_ != nullptr || LifeState() == 1) return;
  if (pins_ != 0) {
    pins_ |= kDeletePending;
    return;
  }
  delete this;
}

void TomCell::UnpinWithHoldsLeft() {
  if (pins_ != kDeletePending) return;
  pins_ = 0;
  ReleaseIfUnused();
}

HRESULT TomCell::KillAsDead(KorITomComponent** out) {
  KELVANE_DIAG_KILL(*this, Dead);
  KillCell();
  return NoComponent(out);
}

void TomCell::KillInEmptying() {
  assert(IsDeclaredInHashTable() && pins_ != 0 && table_ != nullptr);
  flags_ = static_cast<std::uint16_t>(flags_ | kLifeBits);
  table_->TakeOutInEmptying(*this);
  DropDeclaredComponent();
}

bool TomCell::LeaveHashTable(std::uint16_t marks) {
  // Marked apart on each branch, so that the table's own marking of the
  // leave joins this one.
  if (table_ != nullptr) {
    flags_ = static_cast<std::uint16_t>(flags_ | marks);
    return table_->TakeOut(*this);
  }
  flags_ = static_cast<std::uint16_t>(flags_ | marks);
  KOR_TOM_REPORT(KorTomDebugFct, "Kelvane Cell", "TomCell");
  return false;
}

void TomCell::PutOffKilledComponent() {
  KorITomComponent* const component = component_;
  assert(component != nullptr && "a declared cell holds its component");
  component_ = nullptr;
  table_->PutOffRelease(component);
}

void TomCell::ReleaseKilledComponent() {
  KorITomComponent* const component = component_;
  assert(component != nullptr && "a declared cell holds its component");
  component_ = nullptr;
  if (table_ != nullptr) {
    table_->ReleaseComponent(component);
  } else {
    component->Release();
  }
}

const KorTomComponentIdGlue* TomCell::FindGlue(const IID& iid) const noexcept {
  const KorTomComponentIdGlue* const first = firstGlue_;
  if (first == nullptr) return nullptr;
  const KorTomComponentIdGlue* glue = first;
  do {
    if (glue->iid_ != nullptr && KorIsEqualIID(*glue->iid_, iid)) return glue;
    glue = glue->next_;
  } while (glue != nullptr && glue != first);
  return nullptr;
}

HRESULT TomCell::SearchGlue(const IID& iid, void*& value) const {
  value = nullptr;
  const KorTomComponentIdGlue* glue = FindGlue(iid);
  if (glue == nullptr) return E_FAIL;
  value = glue->value_;
  return S_OK;
}

HRESULT TomCell::QueryInterface([[maybe_unused]] const KorTomComponentId& asker, const IID& iid,
                                void** out) {
  // The first glue for the IID answers when it has a value; one without a
  // value ends the glue walk and the query goes on below.
  if (void* const glued = GluedAnswer(iid)) {
    if (out == nullptr) return S_OK;
    // The value's AddRef may re-initialise or end the glue: the pointer
    // counted is the one handed out.
    IUnknown* const value = static_cast<IUnknown*>(glued);
    value->AddRef();
    *out = value;
    return S_OK;
  }

  if (KorIsEqualIID(iid, IID_KorTomCell)) {
    if (out == nullptr) return S_OK;
    assert(KorTomIdentifierCell::Of(asker) == this);
    TomCellAgent* agent = TomCellAgent::Make(*this);
    *out = agent != nullptr ? static_cast<IUnknown*>(agent) : nullptr;
    return agent != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  KorITomComponent* const component = component_;
  if (component == nullptr) return E_FAIL;
  if (out != nullptr) return component->QueryInterface(iid, out);
  // Only asked whether the interface is answered: take and drop the answer.
  void* probe = nullptr;
  const HRESULT result = component->QueryInterface(iid, &probe);
  if (SUCCEEDED(result) && probe != nullptr) static_cast<IUnknown*>(probe)->Release();
  return result;
}

void TomCell_InSession::ReleaseIfUnused() { TomCell::ReleaseIfUnused(); }

