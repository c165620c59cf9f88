// The module's start-up sequence and module-wide state.
//
// When the library is loaded these seven statics are initialised in this
// order (one translation unit, so the order is the order of definition):
// the dictionary entries of KorITomComponent and KorITomHolder, the three
// implementation entries and the entry of KorTomInSession interleaved as
// below, and last the default handle. The registrations stay with the
// runtime for the life of the process, so the library is linked never to be
// unmapped: dlclose leaves it loaded, and the default handle is destroyed
// with the other statics at process exit, emptying a table it still
// designates.

#include "KelvaneModule.h"

#include <KorDictionary.h>
#include <KorFillDictionary.h>

#include "Kelvane.h"
#include "KorITomComponent.h"
#include "KorITomHolder.h"
#include "KorTomComponentAdapter.h"
#include "KorTomGlobals.h"
#include "KorTomInSession.h"
#include "KorTomSession.h"

std::int32_t SessionCount = 0;
bool DefaultTomLive = false;

namespace {

KorFillDictionary componentEntry(IID_KorITomComponent, CLSID_KorMetaClass,
                                 KorITomComponent::MetaObject(), nullptr);

KorFillDictionary holderEntry(IID_KorITomHolder, CLSID_KorMetaClass, KorITomHolder::MetaObject(),
                              nullptr);

KorFillDictionary tableImplementsInSession = [] {
  KorMetaClass* table = Kelvane::ClassMeta();
  return KorFillDictionary(table, KorTomInSession::MetaObject(), &CreateTIEKorTomInSessionKelvane,
                           nullptr, 1);
}();

KorFillDictionary adapterImplementsComponent = [] {
  KorMetaClass* adapter = KorTomComponentAdapter::ClassMeta();
  return KorFillDictionary(adapter, KorITomComponent::MetaObject(),
                           &CreateTIEKorITomComponentKorTomComponentAdapter, nullptr, 1);
}();

KorFillDictionary inSessionEntry(IID_KorTomInSession, CLSID_KorMetaClass,
                                 KorTomInSession::MetaObject(), nullptr);

KorFillDictionary holderImplementsHolder = [] {
  KorMetaClass* holder = KorTomSession::ClassMeta();
  return KorFillDictionary(holder, KorITomHolder::MetaObject(),
                           &CreateTIEKorITomHolderKorTomSession, nullptr, 1);
}();

}  // namespace

KorTom DefaultTom;

void KorTomKO() {}

int VELDRANE_QPX2_INTERNAL_Kelvane() { return 1; }
