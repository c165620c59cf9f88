/*
 * Attaches a value, keyed by an interface id, to a cell through the cell's ring of glues, where
 * KorTomComponentIdGlueSearch finds it by that id. The pair (iid_, value_) and the binding (cell_
 * and the links) are separate state: KillGlue itself resets only the binding.
 */
#include "KorTomComponentIdGlue.h"

#include "KorTomComponentAdapter.h"
#include "KorTomDiagnostics.h"
#include "TomCell.h"

KorTomComponentIdGlue::KorTomComponentIdGlue() noexcept
    : iid_(nullptr), value_(nullptr), cell_(nullptr), next_(nullptr), previous_(nullptr) {
  KELVANE_DIAG_ENTRY();
  KELVANE_DIAG_BORN(Glues);
}

KorTomComponentIdGlue::~KorTomComponentIdGlue() {
  KELVANE_DIAG_ENTRY();
  KELVANE_DIAG_ENDED(Glues);
  KillGlue();
  iid_ = nullptr;
  value_ = nullptr;
}

// Being noexcept and returning null, it makes a new-expression yield null without running the
// constructor; glues live as members or locals.
void* KorTomComponentIdGlue::operator new(std::size_t) noexcept { return nullptr; }

void KorTomComponentIdGlue::operator delete(void*) noexcept {}

// Tests the pair, not the binding, so a glue whose cell is gone can still answer 0.
int KorTomComponentIdGlue::operator!() const {
  KELVANE_DIAG_ENTRY();
  return iid_ == nullptr || value_ == nullptr ? 1 : 0;
}

HRESULT KorTomComponentIdGlue::Init(const KorTomComponentId& id, const IID& iid, void* value) {
  KELVANE_DIAG_ENTRY();
  TomCell* cell = KorTomIdentifierCell::Of(id);
  if (cell == nullptr) return E_FAIL;
  // Only the address is kept, so the caller's IID must outlive the glue.
  iid_ = &iid;
  value_ = value;
  return GlueRing::Attach(*this, *cell);
}

HRESULT KorTomComponentIdGlue::GetValue(void*& value) const {
  KELVANE_DIAG_ENTRY();
  value = value_;
  return cell_ != nullptr ? S_OK : E_FAIL;
}

// Answers S_OK even when unbound; callers must check id itself.
HRESULT KorTomComponentIdGlue::GetComponentId(KorTomComponentId& id) const {
  KELVANE_DIAG_ENTRY();
  if (cell_ != nullptr)
    IdentifierRing::Attach(id, *cell_);
  else
    IdentifierRing::Detach(id);
  return S_OK;
}

void KorTomComponentIdGlue::KillGlue() {
  KELVANE_DIAG_ENTRY();
  // A leave that goes through has cleared all three already.
  if (cell_ != nullptr && SUCCEEDED(GlueRing::Detach(*this))) return;
  cell_ = nullptr;
  next_ = nullptr;
  previous_ = nullptr;
}

HRESULT KorTomComponentIdGlue::SetGlue(TomCell* cell, short notify) {
  KELVANE_DIAG_ENTRY();
  return GlueRing::Set(*this, cell, notify);
}

HRESULT KorTomComponentIdGlue::InitComponentAdapter(KorTomComponentAdapter* adapter) {
  KELVANE_DIAG_ENTRY();
  KorITomComponent_var component(adapter);
  if (!component)
    return KOR_TOM_REPORT(KorTomDebugFct, "InitComponentAdapter", "KorTomComponentIdGlue");
  // Withdraw compares the stored pointer with this same IUnknown conversion, so both casts must
  // stay alike.
  value_ = static_cast<IUnknown*>(adapter);
  iid_ = &IID_KorTomComponentAdapter;
  KorTomComponentId id(component);
  // An undeclared component still ends in S_OK, with the pair set but no cell.
  if (TomCell* cell = KorTomIdentifierCell::Of(id))
    GlueRing::Attach(*this, *cell);
  else
    GlueRing::Detach(*this);
  return S_OK;
}

HRESULT KorTomComponentIdGlueSearch(const KorTomComponentId& id, const IID& iid, void*& value) {
  KELVANE_DIAG_ENTRY();
  TomCell* cell = KorTomIdentifierCell::Of(id);
  if (cell == nullptr) return E_FAIL;
  return cell->SearchGlue(iid, value);
}
