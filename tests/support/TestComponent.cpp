#include "support/TestComponent.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvane_test {

IID IID_TestSecond = {0x6B0B2F3E, 0x1C57, 0x4A7B, {0x9A, 0x0E, 0x3C, 0x2D, 0x1E, 0x0F, 0x4A, 0x11}};

int TestComponent::live_ = 0;

TestComponent* TestComponent::Make() {
  TestComponent* component = new TestComponent;
  if (component == nullptr) {
    ADD_FAILURE() << "no memory for a test component";
    std::abort();
  }
  return component;
}

TestComponent::~TestComponent() {
  if (onDestroy_) onDestroy_();
  --live_;
}

HRESULT TestComponent::QueryInterface(const IID& iid, void** out) {
  ++calls_;
  if (out == nullptr) return E_FAIL;
  *out = nullptr;
  KorITomComponent* answer = nullptr;
  if (KorIsEqualIID(iid, IID_KorITomComponent)) answer = First();
  if (KorIsEqualIID(iid, IID_TestSecond)) answer = Second();
  if (answer == nullptr) return E_FAIL;
  answer->AddRef();
  *out = answer;
  return S_OK;
}

ULONG TestComponent::AddRef() {
  ++addRefs_;
  return ++refs_;
}

ULONG TestComponent::Release() {
  ++releases_;
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

int TestComponent::IsNull() const {
  ++calls_;
  if (onCall_) onCall_(Call::kIsNull, nullptr);
  return dead_ ? 1 : 0;
}

KorBaseUnknown* TestComponent::GetImpl(int) const {
  ++calls_;
  if (onCall_) onCall_(Call::kGetImpl, nullptr);
  if (nullImpl_) return nullptr;
  return impl_ != nullptr ? impl_ : const_cast<TestComponent*>(this);
}

int TestComponent::IsEqual(const KorBaseUnknown* other) const {
  if (onCall_) {
    const int answer = onCall_(Call::kIsEqual, other);
    if (answer != -1) return answer;
  }
  return KorBaseUnknown::IsEqual(other);
}

}  // namespace kelvane_test
