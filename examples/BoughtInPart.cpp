/*
 * Answers a bought-in part's interface queries with one of its two pointers, already counted for
 * the caller.
 */
#include "BoughtInPart.h"

namespace kelvane_demo {

const IID IID_DemoSupplierItem = {
    0x907D34CB, 0xE426, 0x41CB, {0xB0, 0xE6, 0xA8, 0x3A, 0xBB, 0x1D, 0x8B, 0xD5}};

BoughtInPart* BoughtInPart::Make() noexcept { return new BoughtInPart; }

HRESULT BoughtInPart::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_FAIL;
  *out = nullptr;
  // Every answer leaves as a KorBaseUnknown pointer, so callers must cast back through that type.
  KorBaseUnknown* answer = nullptr;
  if (KorIsEqualIID(iid, IID_IUnknown) || KorIsEqualIID(iid, IID_KorITomComponent)) answer = this;
  if (KorIsEqualIID(iid, IID_DemoSupplierItem)) answer = &supplierItem_;
  if (answer == nullptr) return E_FAIL;
  answer->AddRef();
  *out = answer;
  return S_OK;
}

}  // namespace kelvane_demo
