// A small module of test classes written on the runtime the way a module is:
// interfaces with metaobjects, implementations, an extension, ties made by
// tie creators, and dictionary entries registered while the program loads.
#pragma once

#include <KorBaseUnknown.h>
#include <KorDictionary.h>
#include <KorMetaClass.h>
#include <KorTie.h>

#include <string>
#include <vector>

namespace platform_test {

// An interface with one operation; Tag gives its identifier and name.
template <class Tag>
class TestInterface : public KorBaseUnknown {
 public:
  virtual int Value() = 0;

  static const IID& Iid() { return Tag::kIid; }
  static const char* Name() { return Tag::kName; }
  // Made and added to the dictionary on the first call.
  static KorMetaClass* MetaObject() {
    static KorMetaClass meta(&Tag::kIid, Tag::kName, KorBaseUnknown::MetaObject(), nullptr,
                             KorInterfaceClass);
    static const bool added = AddDictionary(Tag::kIid, CLSID_KorMetaClass, Tag::kName,
                                            "MetaObject", nullptr, &meta, nullptr, nullptr, 1,
                                            0, 2, nullptr) != nullptr;
    (void)added;
    return &meta;
  }
};

struct ProbeTag {
  static constexpr IID kIid = {0x6A3F0C11u, 0x2B4Du, 0x4E5Fu,
                               {0x81u, 0x92u, 0xA3u, 0xB4u, 0xC5u, 0xD6u, 0xE7u, 0x01u}};
  static constexpr const char* kName = "ITestProbe";
};
struct ExtraTag {
  static constexpr IID kIid = {0x6A3F0C11u, 0x2B4Du, 0x4E5Fu,
                               {0x81u, 0x92u, 0xA3u, 0xB4u, 0xC5u, 0xD6u, 0xE7u, 0x02u}};
  static constexpr const char* kName = "ITestExtra";
};
struct RefusedTag {
  static constexpr IID kIid = {0x6A3F0C11u, 0x2B4Du, 0x4E5Fu,
                               {0x81u, 0x92u, 0xA3u, 0xB4u, 0xC5u, 0xD6u, 0xE7u, 0x03u}};
  static constexpr const char* kName = "ITestRefused";
};
using ITestProbe = TestInterface<ProbeTag>;      // answered by Target itself
using ITestExtra = TestInterface<ExtraTag>;      // answered through the Addon extension
using ITestRefused = TestInterface<RefusedTag>;  // its extension can never be made

// What the handlers saw, in order: "<class>:<to>".
extern std::vector<std::string> stateLog;
extern int liveTies;

// A component class, "PlatformTestTarget" (kind 1). Value() answers the count.
class Target : public KorBaseUnknown {
 public:
  static int live;
  static KorMetaClass* Meta();
  // A new object with one reference; null when memory is short.
  static Target* Make() { return new Target; }
  // Tables of this kind are made only by their owners, never through a tie.
  static KorBaseUnknown* CreateFn() { return nullptr; }

  Target() noexcept { ++live; }
  Target(const Target& other) noexcept : KorBaseUnknown(other) { ++live; }
  Target& operator=(const Target&) = default;
  ~Target() override { --live; }
  int Value() { return static_cast<int>(RefCount()); }
  const KorMetaClass* GetMetaObject() const override { return Meta(); }
  HRESULT ChangeComponentState(ComponentState from, ComponentState to,
                               KorSysChangeComponentStateContext* context) override;
};

// "PlatformTestDerivedTarget", whose base class is "PlatformTestTarget".
class DerivedTarget : public Target {
 public:
  static KorMetaClass* Meta();
  static DerivedTarget* Make() { return new DerivedTarget; }
  const KorMetaClass* GetMetaObject() const override { return Meta(); }
};

// An extension class, "PlatformTestAddon" (kind 2), of "PlatformTestTarget",
// "KorData" and "KorSession".
class Addon : public KorBaseUnknown {
 public:
  static int live;
  // Hooks for one state change: a reference to drop, and a result to answer.
  static KorBaseUnknown* releaseOnChange;
  static HRESULT changeResult;
  // When set, the destructor queries its object and keeps the answer here.
  static bool queryWhenEnding;
  static HRESULT endingQueryResult;
  static KorMetaClass* Meta();
  static KorBaseUnknown* CreateFn() { return new Addon; }

  Addon() noexcept { ++live; }
  ~Addon() override;
  int Value() { return 7; }
  const KorMetaClass* GetMetaObject() const override { return Meta(); }
  HRESULT ChangeComponentState(ComponentState from, ComponentState to,
                               KorSysChangeComponentStateContext* context) override;
};

// "PlatformTestRefusedAddon" (kind 2) of "PlatformTestTarget": its creation
// function never makes one.
class Refused : public KorBaseUnknown {
 public:
  static KorMetaClass* Meta();
  static KorBaseUnknown* CreateFn() { return nullptr; }
  int Value() { return -7; }
};

// The tie through which Impl answers Interface: the generic tie operations of
// the runtime, and Value() forwarded to the implementation.
template <class Interface, class Impl>
class TestTie : public Interface {
 public:
  static void* context;

  static KorMetaClass* Meta() {
    static KorMetaClass meta(&Interface::Iid(), Interface::Name(), Interface::MetaObject(),
                             Impl::Meta(), KorTieClass);
    return &meta;
  }
  // The tie creator, as a module writes it.
  static KorBaseUnknown* Create(KorBaseUnknown* implementation, KorBaseUnknown* second) {
    if (KorBaseUnknown* live = Tie_Link(implementation, second, Interface::Iid())) return live;
    auto* tie = new TestTie;
    if (!tie) return nullptr;
    const KorMetaClass* implMeta = Impl::Meta();
    context = Tie_Construct(tie, Meta(), &tie->impl_, 1, implementation, implMeta->GetIID(),
                            implMeta->GetKind(), context, &Impl::CreateFn, second,
                            &tie->second_);
    return tie;
  }

  HRESULT QueryInterface(const IID& iid, void** out) override { return Tie_Query(this, iid, out); }
  ULONG AddRef() override { return Tie_AddRef(this); }
  ULONG Release() override { return Tie_Release(this); }
  HRESULT GetTypeInfoCount(unsigned* count) override {
    return Tie_GetTypeInfoCount(this, KorTieClass, count);
  }
  HRESULT GetTypeInfo(unsigned index, unsigned locale, void** info) override {
    return Tie_GetTypeInfo(this, KorTieClass, index, locale, info);
  }
  HRESULT GetIDsOfNames(const IID& iid, char** names, unsigned count, unsigned locale,
                        long* ids) override {
    return Tie_GetIDsOfNames(this, KorTieClass, iid, names, count, locale, ids);
  }
  HRESULT Invoke(long id, const IID& iid, unsigned locale, unsigned short flags, void* parameters,
                 void* result, void* exception, unsigned* argument) override {
    return Tie_Invoke(this, KorTieClass, id, iid, locale, flags, parameters, result, exception,
                      argument);
  }
  ~TestTie() override {
    Tie_Destruct(this, Meta());
    --liveTies;
  }
  const KorMetaClass* GetMetaObject() const override { return Meta(); }

  int Value() override {
    Tie_StackCtx ctx;
    auto* impl = static_cast<Impl*>(ctx.Run(context, this, &impl_));
    return impl ? impl->Value() : -1;
  }

  KorBaseUnknown* implementation() const { return impl_; }
  KorBaseUnknown* second() const { return second_; }

 private:
  TestTie() noexcept { ++liveTies; }

  KorBaseUnknown* impl_ = nullptr;
  KorBaseUnknown* second_ = nullptr;
};

template <class Interface, class Impl>
void* TestTie<Interface, Impl>::context = nullptr;

using ProbeTie = TestTie<ITestProbe, Target>;
using ExtraTie = TestTie<ITestExtra, Addon>;
using RefusedTie = TestTie<ITestRefused, Refused>;

// Queries `object` for Interface; null when it does not answer.
template <class Interface>
Interface* Query(KorBaseUnknown* object) {
  void* out = nullptr;
  if (FAILED(object->QueryInterface(Interface::Iid(), &out))) return nullptr;
  return static_cast<Interface*>(static_cast<KorBaseUnknown*>(out));
}

}  // namespace platform_test
