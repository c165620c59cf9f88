#include "KorTomComponentId.h"

#include "CellSearch.h"
#include "Kelvane.h"
#include "KorTomDiagnostics.h"
#include "KorTomGlobals.h"
#include "TomCell.h"

namespace {

// Out of line, so that the lookup's hot path keeps no frame for the trace.
[[gnu::noinline, gnu::cold]] void ReportNotDeclared() {
  KOR_TOM_REPORT(KorTomFailedFct, " ! DeclaredInSession", "KorTomComponentId");
}


}  // namespace

KorTomComponentId::KorTomComponentId() noexcept
    : cell_(nullptr), next_(nullptr), previous_(nullptr) {
  KELVANE_DIAG_ENTRY();
  KELVANE_DIAG_BORN(Identifiers);
}

// The links are written once: by the attach of a lookup that finds the cell,
// or as detached on every other way out. Until then nothing can reach this
// identifier, which no ring holds.
KorTomComponentId::KorTomComponentId(KorITomComponent* component, KorTom* handle) {
  KELVANE_DIAG_ENTRY();
  KELVANE_DIAG_BORN(Identifiers);
  if (handle != nullptr) {
    IdentifierRing::MakeDetached(*this);
    LocateThrough(*handle, component);
    return;
  }
  Kelvane* const table = CurrentTable();
  if (table == nullptr || component == nullptr) {
    IdentifierRing::MakeDetached(*this);
    return;
  }
  // The default handle is a plain KorTom on this very table, so its
  // LocateComponentId is known: the lookup runs inline.
  const bool found = table->LocateDeclaredFresh(component, *this);
  KELVANE_DIAG_LOOKUP(found);
  if (found) return;
  IdentifierRing::MakeDetached(*this);
  ReportNotDeclared();
}

void KorTomComponentId::LocateThrough(KorTom& handle, KorITomComponent* component) {
  if (component == nullptr) return;
  handle.LocateComponentId(component, *this);
  KELVANE_DIAG_LOOKUP(cell_ != nullptr);
  if (cell_ == nullptr) ReportNotDeclared();
}

// The links are not copied: the new identifier joins the ring in its own right, as the neighbours
// do not point to it yet.
KorTomComponentId::KorTomComponentId(const KorTomComponentId& other)
    : cell_(nullptr), next_(nullptr), previous_(nullptr) {
  KELVANE_DIAG_ENTRY();
  KELVANE_DIAG_BORN(Identifiers);
  if (other.cell_ != nullptr) IdentifierRing::Attach(*this, *other.cell_);
}

KorTomComponentId::~KorTomComponentId() {
  KELVANE_DIAG_ENTRY();
  KELVANE_DIAG_ENDED(Identifiers);
  // Must come before the clearing below, while cell_ and the links still tell where on the ring it
  // sits.
  IdentifierRing::Detach(*this);
  cell_ = nullptr;
  next_ = nullptr;
  previous_ = nullptr;
}

KorTomComponentId& KorTomComponentId::operator=(const KorTomComponentId& other) {
  KELVANE_DIAG_ENTRY();
  if (&other == this) return *this;
  if (other.cell_ != nullptr)
    IdentifierRing::Attach(*this, *other.cell_);
  else
    IdentifierRing::Detach(*this);
  return *this;
}

int KorTomComponentId::operator!() const {
  KELVANE_DIAG_ENTRY();
  return cell_ == nullptr ? 1 : 0;
}

// An empty identifier equals nothing, not even itself: with both cells null this gives 0 and
// operator!= gives 1.
int KorTomComponentId::operator==(const KorTomComponentId& other) const {
  KELVANE_DIAG_ENTRY();
  return cell_ != nullptr && cell_ == other.cell_ ? 1 : 0;
}

int KorTomComponentId::operator!=(const KorTomComponentId& other) const {
  KELVANE_DIAG_ENTRY();
  return *this == other ? 0 : 1;
}

HRESULT KorTomComponentId::GetComponent(KorITomComponent** out) const {
  KELVANE_DIAG_ENTRY();
  if (cell_ == nullptr) return TomCell::NoComponent(out);
  return cell_->GetComponent(*this, out);
}

// On an empty identifier this fails and leaves *out as it was.
HRESULT KorTomComponentId::QueryInterface(const IID& iid, void** out) const {
  KELVANE_DIAG_ENTRY();
  if (cell_ == nullptr) return E_FAIL;
  return cell_->QueryInterface(*this, iid, out);
}

HRESULT KorTomComponentId::SetUsage(TomCell* cell, short notify) {
  KELVANE_DIAG_ENTRY();
  return IdentifierRing::Set(*this, cell, notify);
}
