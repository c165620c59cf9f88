// A component for the library's tests: two interface pointers on one
// implementation object, counted references, and switches for the ways a
// component can misbehave.
#pragma once

#include <KorITomComponent.h>

#include <functional>
#include <ostream>

namespace kelvane_test {

// {6B0B2F3E-1C57-4A7B-9A0E-3C2D1E0F4A11}: the second interface of a TestComponent.
extern IID IID_TestSecond;

// TestComponent counts every AddRef and Release it receives through either of
// its interface pointers and deletes itself with its last reference. It can be
// made dead (IsNull answers 1) and can make GetImpl(0) answer null (all such
// components hash alike; IsEqual still tells them apart, by identity) or an
// implementation object placed where a test wants its hash to fall. A hook
// runs in its destructor, for components that drop identifiers or glues they
// hold, and one can run inside its next GetImpl, IsNull, IsEqual, AddRef,
// Release or QueryInterface, for components that call back into the library.
// An observer can run inside every such call (the random tests' hooks).
class TestComponent final : public KorITomComponent {
 public:
  // A new component with one reference for the caller (aborts the test on
  // allocation failure).
  static TestComponent* Make();
  // Components alive now, over every test.
  static int Live() noexcept { return live_; }

  KorITomComponent* First() noexcept { return this; }
  KorITomComponent* Second() noexcept { return &second_; }

  using KorBaseUnknown::QueryInterface;
  // IID_KorITomComponent answers First(), IID_TestSecond answers Second().
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  KorBaseUnknown* GetImpl(int flag = 0) const override;
  int IsNull() const override;
  // Non-zero when `other` is one of this component's two pointers.
  int IsEqual(const KorBaseUnknown* other) const override;

  enum class Call { GetImpl, IsNull, IsEqual, AddRef, Release, QueryInterface };
  // Runs `hook` once, inside the next call of `call`, before that call answers
  // (an AddRef has counted its reference by then; a Release only when it is
  // not the last); IsEqual passes the other pointer (the others pass null)
  // and answers `equal` instead of its own answer when `equal` is 0 or 1.
  void OnNext(Call call, std::function<void(const KorBaseUnknown* other)> hook, int equal = -1);
  // Runs `hook` once, inside the next IsEqual, which answers what the hook
  // answers when that is 0 or 1; a hook that answers -1 may arm itself again.
  void OnNextEqual(std::function<int(const KorBaseUnknown* other)> hook) { equalHook_ = std::move(hook); }
  // Whether a hook is armed and has not run yet.
  bool HookArmed() const noexcept { return static_cast<bool>(hook_); }
  // Runs `observer` inside every later GetImpl, IsNull, IsEqual,
  // QueryInterface and AddRef, and every Release that is not the last, before
  // the call answers (after AddRef's count); null stops it. The component
  // holds itself while any hook runs: whatever a hook lets go, the call it is
  // in can finish.
  void OnEveryCall(std::function<void(Call)> observer) { observer_ = std::move(observer); }

  // IsEqual, once its hooks and observer have run, asks `other` what it is
  // (IsA), as a compare that reads its argument does: one given a component
  // that is gone by then reads freed memory, which AddressSanitizer reports.
  void ReadOtherInCompare(bool read) noexcept { readsOther_ = read; }

  void MakeDead() noexcept { dead_ = true; }
  void SetNullImpl(bool null) noexcept { nullImpl_ = null; }
  // GetImpl(0) answers `impl` instead of this component (null: this again).
  // The object must answer IsNull for this component and outlive its use.
  void PlaceImpl(KorBaseUnknown* impl) noexcept { impl_ = impl; }
  void OnDestroy(std::function<void()> hook) { onDestroy_ = std::move(hook); }

  // The calls this component received, by operation, through either pointer.
  struct Tally {
    int getImpl = 0;
    int isNull = 0;
    int isEqual = 0;
    int queryInterface = 0;
    int addRef = 0;
    int release = 0;
    bool operator==(const Tally& other) const noexcept;
  };
  const Tally& Received() const noexcept { return tally_; }

  ULONG Refs() const noexcept { return refs_; }
  int AddRefs() const noexcept { return tally_.addRef; }
  int Releases() const noexcept { return tally_.release; }
  // Calls of GetImpl, IsNull, QueryInterface: whether anything asked at all.
  int Calls() const noexcept { return tally_.getImpl + tally_.isNull + tally_.queryInterface; }

 private:
  // The second interface pointer: a separate object whose every operation
  // belongs to the owning component.
  class SecondPointer final : public KorITomComponent {
   public:
    explicit SecondPointer(TestComponent& owner) noexcept : owner_(owner) {}
    using KorBaseUnknown::QueryInterface;
    HRESULT QueryInterface(const IID& iid, void** out) override { return owner_.QueryInterface(iid, out); }
    ULONG AddRef() override { return owner_.AddRef(); }
    ULONG Release() override { return owner_.Release(); }
    KorBaseUnknown* GetImpl(int flag) const override { return owner_.GetImpl(flag); }
    int IsNull() const override { return owner_.IsNull(); }
    int IsEqual(const KorBaseUnknown* other) const override { return owner_.IsEqual(other); }

   private:
    TestComponent& owner_;
  };

  TestComponent() noexcept : second_(*this) { ++live_; }
  ~TestComponent() override;

  // Runs and forgets the hook armed for `call`, if any.
  void RunHook(Call call, const KorBaseUnknown* other) const;
  // Runs what is armed for `call` (the hook, the IsEqual hook when `equal`
  // is given, whose answer it stores there, and the observer), holding this
  // component meanwhile, as a callee that runs host code must. Answers false
  // when they let go of the last other reference and the component is gone:
  // the caller must not touch it any more.
  bool CallBack(Call call, const KorBaseUnknown* other, int* equal = nullptr) const;

  static int live_;

  SecondPointer second_;
  ULONG refs_ = 1;
  mutable Tally tally_;
  bool dead_ = false;
  bool nullImpl_ = false;
  bool readsOther_ = false;
  KorBaseUnknown* impl_ = nullptr;
  std::function<void()> onDestroy_;
  mutable std::function<int(const KorBaseUnknown*)> equalHook_;
  mutable std::function<void(const KorBaseUnknown*)> hook_;
  std::function<void(Call)> observer_;
  Call hookCall_ = Call::GetImpl;
  int hookEqual_ = -1;
};

// "GetImpl 2, IsNull 0, ...", for test messages.
std::ostream& operator<<(std::ostream& out, const TestComponent::Tally& tally);

// Holds the caller's one reference on a TestComponent and drops it at the end
// of the scope, unless it was dropped before.
class ComponentRef {
 public:
  ComponentRef() : component_(TestComponent::Make()) {}
  ComponentRef(const ComponentRef&) = delete;
  ComponentRef& operator=(const ComponentRef&) = delete;
  ~ComponentRef() { Drop(); }

  TestComponent* operator->() const noexcept { return component_; }
  TestComponent* get() const noexcept { return component_; }
  // Drops the reference now.
  void Drop() {
    if (component_ != nullptr) component_->Release();
    component_ = nullptr;
  }

 private:
  TestComponent* component_;
};

}  // namespace kelvane_test
