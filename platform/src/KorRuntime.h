// Internals of the component runtime shared by its sources. Nothing here is
// exported: modules reach the runtime only through the public headers.
#pragma once

#include "KorBaseUnknown.h"
#include "KorDictionary.h"
#include "KorMetaClass.h"

// One implementation entry of the dictionary: objects of `implementation`
// (or of a class it extends, for an extension class) answer the interface of
// `interfaceMeta` through `creator`.
struct KorImplementationEntry {
  const KorMetaClass* implementation;
  const KorMetaClass* interfaceMeta;
  KorTieCreator creator;
  KorImplementationEntry* next;
};

// KorRuntime holds the runtime's view of the private state of objects and
// metaclasses: roles and links of objects, the registry of named metaclasses
// and the implementation entries. It is never instantiated.
struct KorRuntime {
  KorRuntime() = delete;

  // Objects.
  // The component object that `object` belongs to: itself when plain, the
  // extended object for an extension, the delegate's component for a tie;
  // null for a tie that delegates to nothing.
  static KorBaseUnknown* ComponentOf(KorBaseUnknown* object) noexcept;
  static bool IsEnding(const KorBaseUnknown* object) noexcept { return object->ending_; }
  // The count operations of an object that counts itself (plain or tie).
  static ULONG OwnAddRef(KorBaseUnknown* object) noexcept;
  static ULONG OwnRelease(KorBaseUnknown* object) noexcept;

  // Extensions of a component object, in creation order.
  static KorBaseUnknown* FirstExtension(const KorBaseUnknown* object) noexcept {
    return object->firstExtension_;
  }
  static KorBaseUnknown* NextExtension(const KorBaseUnknown* extension) noexcept {
    return extension->nextLink_;
  }
  static KorBaseUnknown* FindExtension(const KorBaseUnknown* object,
                                       const KorMetaClass* extensionClass) noexcept;
  // Makes `extension` (a fresh object) an extension kept by `object`.
  static void AppendExtension(KorBaseUnknown* object, KorBaseUnknown* extension) noexcept;

  // Ties.
  static void MakeTie(KorBaseUnknown* tie) noexcept { tie->role_ = KorBaseUnknown::Role::Tie; }
  static KorBaseUnknown* DelegateOf(const KorBaseUnknown* tie) noexcept;
  // Binds an unbound tie to `delegate` (one reference) and records it as a
  // live tie of the delegate's component.
  static void BindTie(KorBaseUnknown* tie, KorBaseUnknown* delegate) noexcept;
  // Forgets a bound tie and releases its delegate; does nothing otherwise.
  static void UnbindTie(KorBaseUnknown* tie) noexcept;
  // The live tie of `component` answering `iid`, uncounted, or null.
  static KorBaseUnknown* FindTie(const KorBaseUnknown* component, const IID& iid) noexcept;

  // Calls a tie creator for `object` and answers S_OK with the bound tie in
  // *out, or E_FAIL (and nothing held) when no usable tie came back.
  static HRESULT CallCreator(KorTieCreator creator, KorBaseUnknown* object, void** out) noexcept;

  // Metaclasses.
  // Registers the runtime's own classes the first time any lookup runs, so a
  // module's static initialisation finds them whatever the order of loading.
  static void EnsurePlatformClasses() noexcept;
  // Non-zero for the host object classes registered by the runtime itself.
  static bool IsHostClass(const KorMetaClass* meta) noexcept;
  static void Register(KorMetaClass* meta) noexcept;
  static KorMetaClass* FindNamed(const char* name) noexcept;

  // Dictionary.
  static const KorImplementationEntry* FirstImplementation() noexcept;
  static bool AddImplementation(const KorMetaClass* implementation,
                                const KorMetaClass* interfaceMeta,
                                KorTieCreator creator) noexcept;
  // The first implementation entry for `iid` of an extension class that
  // extends `objectClass` (or one of its bases), or null.
  static const KorImplementationEntry* FindExtensionEntry(const KorMetaClass* objectClass,
                                                         const IID& iid) noexcept;
  static bool IsExtensionEntryFor(const KorImplementationEntry& entry,
                                  const KorMetaClass* objectClass) noexcept;
};
