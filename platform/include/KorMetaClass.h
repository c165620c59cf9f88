// Metaobjects of the runtime: the description of a class or an interface.
#pragma once

#include <cstddef>

#include "KorTypes.h"

// The kinds of class a metaclass describes.
enum ENUMTypeOfClass : int {
  KorImplementationClass = 1,
  KorExtensionClass = 2,
  KorTieClass = 7,
  KorInterfaceClass = 8,
};

// KorMetaClass describes one class: its identifier, name, base, the class that
// implements it (for ties), its kind, the framework it belongs to and, for an
// extension, the classes it extends. Metaclasses are made once and live for
// the whole process; the names and the identifier passed in must too.
class MORDANE_API KorMetaClass {
 public:
  static constexpr int kMaxExtended = 8;

  // iid may be null (the class then has the null identifier).
  KorMetaClass(const IID* iid, const char* name, const KorMetaClass* base,
               const KorMetaClass* implementation, int kind) noexcept;
  KorMetaClass(const KorMetaClass&) = delete;
  KorMetaClass& operator=(const KorMetaClass&) = delete;

  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* storage) noexcept;

  void SetFWname(const char* framework) noexcept { framework_ = framework; }
  const char* GetFWname() const noexcept { return framework_; }

  // Declares this extension class an extension of `extended` as well.
  // E_FAIL for null or when the list is full.
  HRESULT SetExtensionOf(const KorMetaClass* extended) noexcept;
  // Non-zero when this extends `objectClass` or one of its bases.
  int IsExtensionOf(const KorMetaClass* objectClass) const noexcept;

  // Non-zero when this class or one of its bases is named `className`.
  int IsAKindOf(const char* className) const noexcept;

  const IID& GetIID() const noexcept { return *iid_; }
  const char* GetName() const noexcept { return name_; }
  int GetKind() const noexcept { return kind_; }
  const KorMetaClass* GetBase() const noexcept { return base_; }
  const KorMetaClass* GetImplementation() const noexcept { return implementation_; }

 private:
  friend struct KorRuntime;

  IID nullIid_;
  const IID* iid_;
  const char* name_;
  const KorMetaClass* base_;
  const KorMetaClass* implementation_;
  int kind_;
  const char* framework_ = nullptr;
  const KorMetaClass* extended_[kMaxExtended] = {};
  int extendedCount_ = 0;
  KorMetaClass* nextNamed_ = nullptr;  // registry of classes found by name
};

// The metaclass named `className`, made and registered on the first call:
// (class name, kind, base metaclass, extended class name or null, framework
// name or null, instance size). Null when memory is short.
MORDANE_API KorMetaClass* fct_RetrieveMetaObject(const char* className, int kind,
                                                 const KorMetaClass* base,
                                                 const char* extendedClassName,
                                                 const char* framework,
                                                 std::size_t instanceSize);
// The registered metaclass named `className`, or null.
MORDANE_API KorMetaClass* fct_FindMetaObject(const char* className);
