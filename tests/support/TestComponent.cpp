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
  if (!Observe(Call::QueryInterface)) {
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
  }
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
  ++refs_;
  // The reference just taken keeps the component through the observer.
  if (!Observe(Call::AddRef)) return 0;
  return refs_;
}

ULONG TestComponent::Release() {
  // The last release runs no host code: the component is going.
  if (refs_ > 1 && !Observe(Call::Release)) return 0;
  ++releases_;
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void TestComponent::OnNext(Call call, std::function<void(const KorBaseUnknown*)> hook, int equal) {
  hook_ = std::move(hook);
  hookCall_ = call;
  hookEqual_ = equal;
}

bool TestComponent::Observe(Call call) const {
  if (!observer_) return true;
  // A copy: the observer may replace or clear itself while it runs.
  const std::function<void(Call)> observer = observer_;
  auto& self = const_cast<TestComponent&>(*this);
  ++self.refs_;
  observer(call);
  if (--self.refs_ != 0) return true;
  delete &self;
  return false;
}

void TestComponent::RunHook(Call call, const KorBaseUnknown* other) const {
  if (!hook_ || hookCall_ != call) return;
  // Forgotten first: the hook may call this component again.
  const std::function<void(const KorBaseUnknown*)> hook = std::move(hook_);
  hook_ = nullptr;
  hook(other);
}

int TestComponent::IsNull() const {
  ++calls_;
  RunHook(Call::IsNull, nullptr);
  if (!Observe(Call::IsNull)) return 1;
  return dead_ ? 1 : 0;
}

KorBaseUnknown* TestComponent::GetImpl(int) const {
  ++calls_;
  RunHook(Call::GetImpl, nullptr);
  if (!Observe(Call::GetImpl)) return nullptr;
  if (nullImpl_) return nullptr;
  return impl_ != nullptr ? impl_ : const_cast<TestComponent*>(this);
}

int TestComponent::IsEqual(const KorBaseUnknown* other) const {
  if (!Observe(Call::IsEqual)) return 0;
  const int equal = hookCall_ == Call::IsEqual && hook_ ? hookEqual_ : -1;
  RunHook(Call::IsEqual, other);
  if (equal == 0 || equal == 1) return equal;
  if (equalHook_) {
    // Forgotten first, as RunHook does: the hook may arm itself again.
    const std::function<int(const KorBaseUnknown*)> hook = std::move(equalHook_);
    equalHook_ = nullptr;
    const int answer = hook(other);
    if (answer == 0 || answer == 1) return answer;
  }
  return other != nullptr && (other == this || other == &second_) ? 1 : 0;
}

}  // namespace kelvane_test
