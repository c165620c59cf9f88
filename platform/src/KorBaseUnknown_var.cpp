/*
 * Holds one interface reference, released on destruction or when CastTo starts to replace it.
 */
#include "KorBaseUnknown_var.h"

KorBaseUnknown_var::~KorBaseUnknown_var() {
  if (held_) held_->Release();
}

HRESULT KorBaseUnknown_var::CastTo(IUnknown* object, const IID& iid) {
  if (held_) {
    KorBaseUnknown* previous = held_;
    // Cleared before Release, which may run destructors that reach this holder.
    held_ = nullptr;
    previous->Release();
  }
  if (!object) return E_FAIL;
  void* answer = nullptr;
  const HRESULT hr = object->QueryInterface(iid, &answer);
  if (FAILED(hr)) return hr;
  // Every interface pointer of the runtime is a KorBaseUnknown.
  held_ = static_cast<KorBaseUnknown*>(answer);
  return held_ ? hr : E_FAIL;
}
