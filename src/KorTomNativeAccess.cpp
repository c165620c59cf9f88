/*
 * Carries a table handle from its start on no table to its removal from the handle ring, and
 * forwards lookups to the designated table. Creating and destroying DefaultTom also switches
 * DefaultTomLive, which CurrentTable() tests first.
 */
#include "KorTom.h"

#include "Kelvane.h"
#include "KorTomComponentId.h"
#include "KorTomDiagnostics.h"
#include "KorTomGlobals.h"
#include "TomCell.h"

KorTom::KorTom() noexcept : table_(nullptr), next_(nullptr), previous_(nullptr) {
  if (this == &DefaultTom) DefaultTomLive = true;
}

KorTom::~KorTom() {
  KELVANE_DIAG_ENTRY();
  HandleRing::Detach(*this);
  table_ = nullptr;
  next_ = nullptr;
  previous_ = nullptr;
  if (this == &DefaultTom) {
    DefaultTomLive = false;
    // The library's end at process exit: what is still held is reported.
    KELVANE_DIAG_MODULE_ENDS();
  }
}

// Assignment copies nothing: this handle keeps its own table and ring links.
KorTom& KorTom::operator=(const KorTom&) { return *this; }

HRESULT KorTom::DetachFromTable() {
  HandleRing::Detach(*this);
  return S_OK;
}

HRESULT KorTom::LocateComponentId(KorITomComponent* component, KorTomComponentId& id) {
  if (table_ == nullptr) {
    // Clears what a reused id held before, so failure leaves no stale identifier.
    id = KorTomComponentId();
    return E_FAIL;
  }
  return table_->LocateDeclared(component, id);
}
