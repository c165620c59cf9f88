#include "KorTomComponentAdapter.h"

#include <KorMetaClass.h>

#include <initializer_list>

#include "KeepAlive.h"
#include "KelvaneModule.h"
#include "KorITomComponent.h"
#include "KorTom.h"
#include "KorTomComponentId.h"
#include "KorTomDiagnostics.h"
#include "KorTomInSession.h"
#include "KorTomTie.h"
#include "TomCell.h"

namespace {

// The adapter answers the marker interface KorITomComponent through this tie.
class TieKorITomComponentKorTomComponentAdapter final
    : public KorTomTie<TieKorITomComponentKorTomComponentAdapter, KorITomComponent,
                       KorTomComponentAdapter, IID_KorITomComponent> {};

}  // namespace

KorMetaClass* KorTomComponentAdapter::metaClass_ = nullptr;

extern "C" KorBaseUnknown* CreateTIEKorITomComponentKorTomComponentAdapter(
    KorBaseUnknown* implementation, KorBaseUnknown* second) {
  return TieKorITomComponentKorTomComponentAdapter::Create(implementation, second,
                                                          &KorTomComponentAdapter::Create);
}

KorBaseUnknown* KorTomComponentAdapter::Create() {
  KELVANE_DIAG_ENTRY();
  return new KorTomComponentAdapter;
}

KorMetaClass* KorTomComponentAdapter::ClassMeta() {
  if (metaClass_ != nullptr) return metaClass_;
  metaClass_ = fct_RetrieveMetaObject("KorTomComponentAdapter", KorExtensionClass,
                                      KorBaseUnknown::MetaObject(), "ASMPRODUCT", "Halvorn",
                                      sizeof(KorTomComponentAdapter));
  if (metaClass_ != nullptr) {
    for (const char* extended : {"KorData", "TESTTYPE", "KorTomPointODT"})
      metaClass_->SetExtensionOf(fct_FindMetaObject(extended));
  }
  return metaClass_;
}

KorTomComponentAdapter::~KorTomComponentAdapter() {
  KELVANE_DIAG_ENTRY();
  if (!!glue_) glue_.KillGlue();
}

const KorMetaClass* KorTomComponentAdapter::GetMetaObject() const { return ClassMeta(); }

// The runtime's own answers, read from GetMetaObject: the class's metaclass.
const char* KorTomComponentAdapter::IsA() const { return KorBaseUnknown::IsA(); }

int KorTomComponentAdapter::IsAKindOf(const char* className) const { return KorBaseUnknown::IsAKindOf(className); }

HRESULT KorTomComponentAdapter::ChangeComponentState(ComponentState from, ComponentState to,
                                                     KorSysChangeComponentStateContext* context) {
  KELVANE_DIAG_ENTRY();
  // Killing the cell may release the last outside reference of the extended
  // object, and so of this adapter.
  const KeepAlive<KorTomComponentAdapter> protectThis(*this);
  if (to == 0) Declare();
  if (to == 2) Withdraw();
  return KorBaseUnknown::ChangeComponentState(from, to, context);
}

void KorTomComponentAdapter::Declare() {
  KorITomComponent_var component(this);
  if (!component) return;
  KorTomComponentId id(component);
  if (!id) {
    void* answer = nullptr;
    if (SUCCEEDED(KorTom::Acces(IID_KorTomInSession, &answer)) && answer != nullptr) {
      auto* table = static_cast<KorTomInSession*>(static_cast<KorBaseUnknown*>(answer));
      KELVANE_DIAG_ADAPTER_DECLARES(component);
      table->DeclareInSession(component, id);
      table->Release();
    }
  }
  if (!id) return;
  if (!glue_ == 0) {
    // A glue that holds its pair is bound to this declaration, or left over
    // from an earlier one (ended, or on a cell killed since): it comes off
    // and binds again, so that every declaration is withdrawn on state 2.
    if (glue_.cell_ == KorTomIdentifierCell::Of(id)) return;
    glue_.KillGlue();
  }
  // Bind only when no adapter's glue is on the cell yet.
  void* bound = nullptr;
  if (FAILED(KorTomComponentIdGlueSearch(id, IID_KorTomComponentAdapter, bound)) &&
      bound == nullptr)
    glue_.InitComponentAdapter(this);
}

void KorTomComponentAdapter::Withdraw() {
  void* value = nullptr;
  if (FAILED(glue_.GetValue(value)) || value != static_cast<IUnknown*>(this)) return;
  KorTomComponentId id;
  if (SUCCEEDED(glue_.GetComponentId(id))) {
    TomCell* cell = KorTomIdentifierCell::Of(id);
    if (cell != nullptr && cell->LifeState() == 1) {
      KELVANE_DIAG_KILL(*cell, Adapter);
      cell->KillCell();
    }
  }
  glue_.KillGlue();
}
