#include "KorComponentState.h"

#include "KorBaseUnknown.h"
#include "KorMetaClass.h"
#include "KorRuntime.h"

namespace {

// Makes each data extension registered for the object's class that the object
// does not have yet. The tie a creator answers is dropped at once: the
// extension stays, kept by the object.
void CreateDataExtensions(KorBaseUnknown* object) {
  const KorMetaClass* objectClass = object->GetMetaObject();
  if (!objectClass) return;
  for (const KorImplementationEntry* e = KorRuntime::FirstImplementation(); e; e = e->next) {
    if (!KorRuntime::IsExtensionEntryFor(*e, objectClass)) continue;
    if (KorRuntime::FindExtension(object, e->implementation)) continue;
    if (KorBaseUnknown* tie = e->creator(object, nullptr)) tie->Release();
  }
}

}  // namespace

HRESULT KorChangeComponentState(KorBaseUnknown* object, ComponentState from, ComponentState to,
                                KorSysChangeComponentStateContext* context) {
  KorBaseUnknown* component = object ? KorRuntime::ComponentOf(object) : nullptr;
  if (!component || KorRuntime::IsEnding(component)) return E_FAIL;
  // Held for the whole call: a handler may drop the last outside reference.
  component->AddRef();
  CreateDataExtensions(component);
  HRESULT result = component->ChangeComponentState(from, to, context);
  // The list only grows while the object lives, so the walk stays valid even
  // when handlers make new extensions (which are then called too).
  for (KorBaseUnknown* e = KorRuntime::FirstExtension(component); e;
       e = KorRuntime::NextExtension(e)) {
    e->AddRef();
    const HRESULT hr = e->ChangeComponentState(from, to, context);
    e->Release();
    if (SUCCEEDED(result) && FAILED(hr)) result = hr;
  }
  component->Release();
  return result;
}
