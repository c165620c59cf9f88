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
    // ComponentRef passes the pointer on unchecked, so the run stops here after the failure is
    // recorded.
    std::abort();
  }
  return component;
}

TestComponent::~TestComponent() {
  // Runs while the members are intact and before the count drops, so Live() still includes this
  // component inside the hook.
  if (onDestroy_) onDestroy_();
  --live_;
}

bool TestComponent::Tally::operator==(const Tally& other) const noexcept {
  return getImpl == other.getImpl && isNull == other.isNull && isEqual == other.isEqual &&
         queryInterface == other.queryInterface && addRef == other.addRef &&
         release == other.release;
}

std::ostream& operator<<(std::ostream& out, const TestComponent::Tally& tally) {
  return out << "GetImpl " << tally.getImpl << ", IsNull " << tally.isNull << ", IsEqual "
             << tally.isEqual << ", QueryInterface " << tally.queryInterface << ", AddRef "
             << tally.addRef << ", Release " << tally.release;
}

HRESULT TestComponent::QueryInterface(const IID& iid, void** out) {
  ++tally_.queryInterface;
  if (!CallBack(Call::QueryInterface, nullptr)) {
    if (out != nullptr) *out = nullptr;
    return E_FAIL;
  }
  if (out == nullptr) return E_FAIL;
  *out = nullptr;
  KorITomComponent* answer = nullptr;
  if (KorIsEqualIID(iid, IID_KorITomComponent)) answer = First();
  if (KorIsEqualIID(iid, IID_TestSecond)) answer = Second();
  if (answer == nullptr) return E_FAIL;
  // Goes through the counted AddRef, so one successful query adds one to both queryInterface and
  // addRef in the tally, and can run an AddRef hook as well.
  answer->AddRef();
  *out = answer;
  return S_OK;
}

ULONG TestComponent::AddRef() {
  ++tally_.addRef;
  // Copied before the hooks run, because they may change refs_ and the answer belongs to this
  // call.
  const ULONG count = ++refs_;
  // The reference just taken keeps the component through the hooks.
  if (!CallBack(Call::AddRef, nullptr)) return 0;
  return count;
}

ULONG TestComponent::Release() {
  ++tally_.release;
  // The last release runs no host code: the component is going.
  if (refs_ > 1 && !CallBack(Call::Release, nullptr)) return 0;
  // The count is read afresh after the hooks. With two references and a hook that releases one, it
  // goes 2, 3, 2, 1 in CallBack and reaches 0 here, so this call deletes the component although it
  // was not the last on entry.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// There is one slot: arming again replaces a hook that has not run yet, whichever call it was
// meant for.
void TestComponent::OnNext(Call call, std::function<void(const KorBaseUnknown*)> hook, int equal) {
  hook_ = std::move(hook);
  hookCall_ = call;
  hookEqual_ = equal;
}

bool TestComponent::CallBack(Call call, const KorBaseUnknown* other, int* equal) const {
  if (!hook_ && !equalHook_ && !observer_) return true;
  // The const operations come through here too, yet holding and deleting the component needs write
  // access.
  auto& self = const_cast<TestComponent&>(*this);
  ++self.refs_;
  RunHook(call, other);
  if (equal != nullptr && equalHook_) {
    // Forgotten first, as RunHook does: the hook may arm itself again.
    const std::function<int(const KorBaseUnknown*)> hook = std::move(equalHook_);
    equalHook_ = nullptr;
    *equal = hook(other);
  }
  if (observer_) {
    // A copy: the observer may replace or clear itself while it runs.
    const std::function<void(Call)> observer = observer_;
    observer(call);
  }
  // Lowered directly and not through Release(), which would add to the tally and could run hooks
  // again. If a hook dropped the only outside reference, the count went 1, 2, 1 and becomes 0
  // here.
  if (--self.refs_ != 0) return true;
  delete &self;
  return false;
}

void TestComponent::RunHook(Call call, const KorBaseUnknown* other) const {
  // A hook armed for another operation stays armed until that operation is called.
  if (!hook_ || hookCall_ != call) return;
  // Forgotten first: the hook may call this component again.
  const std::function<void(const KorBaseUnknown*)> hook = std::move(hook_);
  hook_ = nullptr;
  hook(other);
}

int TestComponent::IsNull() const {
  ++tally_.isNull;
  if (!CallBack(Call::IsNull, nullptr)) return 1;
  return dead_ ? 1 : 0;
}

KorBaseUnknown* TestComponent::GetImpl(int) const {
  ++tally_.getImpl;
  if (!CallBack(Call::GetImpl, nullptr)) return nullptr;
  if (nullImpl_) return nullptr;
  return impl_ != nullptr ? impl_ : const_cast<TestComponent*>(this);
}

int TestComponent::IsEqual(const KorBaseUnknown* other) const {
  ++tally_.isEqual;
  const int armed = hookCall_ == Call::IsEqual && hook_ ? hookEqual_ : -1;
  int answer = -1;
  if (!CallBack(Call::IsEqual, other, &answer)) return 0;
  // The argument is the caller's to keep through the call. Its first byte is
  // read first, so that AddressSanitizer names a freed one before the
  // virtual call's own check does.
  if (readsOther_ && other != nullptr) {
    static_cast<void>(*reinterpret_cast<const volatile unsigned char*>(other));
    static_cast<void>(other->IsA());
  }
  if (armed == 0 || armed == 1) return armed;
  if (answer == 0 || answer == 1) return answer;
  return other != nullptr && (other == this || other == &second_) ? 1 : 0;
}

}  // namespace kelvane_test
