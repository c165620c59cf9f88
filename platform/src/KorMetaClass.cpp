/*
 * Describes classes at run time and finds them by name. A metaclass points to its base, and both
 * the kind and the extension tests walk that chain upwards. Named ones are linked into a registry
 * searched newest first; the lookup functions add the platform's own classes to it before
 * searching. Later callers asking for a known name share the one metaclass.
 */
#include "KorMetaClass.h"

#include <cstdlib>
#include <cstring>

#include "KorBaseUnknown.h"
#include "KorRuntime.h"

namespace {

// Head of the registry of named metaclasses. A plain pointer, zero before any
// code runs, because other libraries' static initialisers look classes up
// while they load.
KorMetaClass* firstNamed = nullptr;

}  // namespace

// A missing iid is replaced by the object's own nullIid_, so iid_ is never null.
KorMetaClass::KorMetaClass(const IID* iid, const char* name, const KorMetaClass* base,
                           const KorMetaClass* implementation, int kind) noexcept
    : nullIid_{},
      iid_(iid ? iid : &nullIid_),
      name_(name),
      base_(base),
      implementation_(implementation),
      kind_(kind) {}

void* KorMetaClass::operator new(std::size_t size) noexcept { return std::malloc(size); }

void KorMetaClass::operator delete(void* storage) noexcept { std::free(storage); }

// Repeating a class succeeds without using another slot; a new one fails once kMaxExtended slots
// are taken.
HRESULT KorMetaClass::SetExtensionOf(const KorMetaClass* extended) noexcept {
  if (!extended) return E_FAIL;
  for (int i = 0; i < extendedCount_; ++i) {
    if (extended_[i] == extended) return S_OK;
  }
  if (extendedCount_ == kMaxExtended) return E_FAIL;
  extended_[extendedCount_++] = extended;
  return S_OK;
}

// An extension of a base also extends its derived classes: with B extended and D derived from B,
// asking about D compares D, then B, and answers 1.
int KorMetaClass::IsExtensionOf(const KorMetaClass* objectClass) const noexcept {
  for (const KorMetaClass* cls = objectClass; cls; cls = cls->base_) {
    for (int i = 0; i < extendedCount_; ++i) {
      if (extended_[i] == cls) return 1;
    }
  }
  return 0;
}

int KorMetaClass::IsAKindOf(const char* className) const noexcept {
  if (!className) return 0;
  for (const KorMetaClass* cls = this; cls; cls = cls->base_) {
    if (cls->name_ && std::strcmp(cls->name_, className) == 0) return 1;
  }
  return 0;
}

// --- Registry ----------------------------------------------------------------

namespace {

// The host object classes of the platform. Static storage: registering them
// can never fail for want of memory.
KorMetaClass* HostClasses(int& count) noexcept {
  // Built on the first call, so it works during static initialisation, and at fixed addresses,
  // which IsHostClass compares.
  static KorMetaClass classes[] = {
      {nullptr, "KorNull", KorBaseUnknown::MetaObject(), nullptr, KorImplementationClass},
      {nullptr, "ASMPRODUCT", KorBaseUnknown::MetaObject(), nullptr, KorImplementationClass},
      {nullptr, "KorData", KorBaseUnknown::MetaObject(), nullptr, KorImplementationClass},
      {nullptr, "TESTTYPE", KorBaseUnknown::MetaObject(), nullptr, KorImplementationClass},
      {nullptr, "KorTomPointODT", KorBaseUnknown::MetaObject(), nullptr, KorImplementationClass},
  };
  count = static_cast<int>(sizeof classes / sizeof classes[0]);
  return classes;
}

}  // namespace

void KorRuntime::EnsurePlatformClasses() noexcept {
  static bool ready = false;
  if (ready) return;
  // Registering a class twice would make the list circular, since Register overwrites nextNamed_;
  // the flag limits this to one pass.
  ready = true;
  Register(KorBaseUnknown::MetaObject());
  int count = 0;
  KorMetaClass* classes = HostClasses(count);
  for (int i = 0; i < count; ++i) Register(&classes[i]);
}

bool KorRuntime::IsHostClass(const KorMetaClass* meta) noexcept {
  int count = 0;
  const KorMetaClass* classes = HostClasses(count);
  for (int i = 0; i < count; ++i) {
    if (meta == &classes[i]) return true;
  }
  return false;
}

void KorRuntime::Register(KorMetaClass* meta) noexcept {
  meta->nextNamed_ = firstNamed;
  firstNamed = meta;
}

KorMetaClass* KorRuntime::FindNamed(const char* name) noexcept {
  for (KorMetaClass* meta = firstNamed; meta; meta = meta->nextNamed_) {
    if (meta->name_ && std::strcmp(meta->name_, name) == 0) return meta;
  }
  return nullptr;
}

// A known name returns the existing class with its base and kind unchanged. For a new one
// className is kept by pointer, so the string must outlive the class.
KorMetaClass* fct_RetrieveMetaObject(const char* className, int kind, const KorMetaClass* base,
                                     const char* extendedClassName, const char* framework,
                                     std::size_t) {
  if (!className) return nullptr;
  KorRuntime::EnsurePlatformClasses();
  KorMetaClass* meta = KorRuntime::FindNamed(className);
  if (!meta) {
    meta = new KorMetaClass(nullptr, className, base, nullptr, kind);
    if (!meta) return nullptr;
    KorRuntime::Register(meta);
  }
  // Only an extension class extends anything; for other kinds the name is
  // kept by the module alone.
  if (extendedClassName && meta->GetKind() == KorExtensionClass) {
    // The extended class must be registered already: an unknown name gives null, which
    // SetExtensionOf refuses, leaving no link.
    meta->SetExtensionOf(KorRuntime::FindNamed(extendedClassName));
  }
  if (framework) meta->SetFWname(framework);
  return meta;
}

// Unlike fct_RetrieveMetaObject, an unknown name gives null and creates nothing.
KorMetaClass* fct_FindMetaObject(const char* className) {
  if (!className) return nullptr;
  KorRuntime::EnsurePlatformClasses();
  return KorRuntime::FindNamed(className);
}
