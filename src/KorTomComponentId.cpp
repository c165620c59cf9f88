#include "KorTomComponentId.h"

#include "Kelvane.h"
#include "KorTomGlobals.h"
#include "TomCell.h"

namespace {

// Out of line, so that the lookup's hot path keeps no frame for the trace.
[[gnu::noinline, gnu::cold]] void ReportNotDeclared() {
  KOR_TOM_REPORT(KorTomFailedFct, " ! DeclaredInSession", "KorTomComponentId");
}

}  // namespace

KorTomComponentId::KorTomComponentId() noexcept
    : cell_(nullptr), next_(nullptr), previous_(nullptr) {}

KorTomComponentId::KorTomComponentId(KorITomComponent* component, KorTom* handle)
    : cell_(nullptr), next_(nullptr), previous_(nullptr) {
  if (handle == nullptr) {
    Kelvane* table = CurrentTable();
    if (table == nullptr || component == nullptr) return;
    // The default handle is a plain KorTom on this very table, so its
    // LocateComponentId is known: the lookup runs inline.
    table->LocateDeclaredFresh(component, *this);
  } else {
    if (component == nullptr) return;
    handle->LocateComponentId(component, *this);
  }
  if (cell_ == nullptr) ReportNotDeclared();
}

KorTomComponentId::KorTomComponentId(const KorTomComponentId& other)
    : cell_(nullptr), next_(nullptr), previous_(nullptr) {
  if (other.cell_ != nullptr) IdentifierRing::Attach(*this, *other.cell_);
}

KorTomComponentId::~KorTomComponentId() {
  IdentifierRing::Detach(*this);
  cell_ = nullptr;
  next_ = nullptr;
  previous_ = nullptr;
}

KorTomComponentId& KorTomComponentId::operator=(const KorTomComponentId& other) {
  if (&other == this) return *this;
  if (other.cell_ != nullptr)
    IdentifierRing::Attach(*this, *other.cell_);
  else
    IdentifierRing::Detach(*this);
  return *this;
}

int KorTomComponentId::operator!() const { return cell_ == nullptr ? 1 : 0; }

int KorTomComponentId::operator==(const KorTomComponentId& other) const {
  return cell_ != nullptr && cell_ == other.cell_ ? 1 : 0;
}

int KorTomComponentId::operator!=(const KorTomComponentId& other) const {
  return *this == other ? 0 : 1;
}

HRESULT KorTomComponentId::GetComponent(KorITomComponent** out) const {
  if (cell_ == nullptr) return TomCell::NoComponent(out);
  return cell_->GetComponent(out);
}

HRESULT KorTomComponentId::QueryInterface(const IID& iid, void** out) const {
  if (cell_ == nullptr) return E_FAIL;
  return cell_->QueryInterface(*this, iid, out);
}

HRESULT KorTomComponentId::SetUsage(TomCell* cell, short notify) {
  return IdentifierRing::Set(*this, cell, notify);
}
