/*
 * Registers interfaces and implementations with the dictionary from constructors, keeping only
 * whether the entry is in place.
 */
#include "KorFillDictionary.h"

#include "KorMetaClass.h"
#include "KorRuntime.h"

KorFillDictionary::KorFillDictionary(const IID& iid, const CLSID& clsid,
                                     KorMetaClass* interfaceMeta, void* reserved) noexcept
    : registered_(false) {
  // An interface already known counts as registered even when interfaceMeta is null, so this test
  // comes before the null check.
  if (KorDictionaryFindInterface(iid)) {
    registered_ = true;
    return;
  }
  if (!interfaceMeta) return;
  registered_ = AddDictionary(iid, clsid, interfaceMeta->GetName(), "MetaObject", nullptr,
                              interfaceMeta, reserved, nullptr, 1, 0, KorInterfaceClass,
                              nullptr) != nullptr;
}

KorFillDictionary::KorFillDictionary(KorMetaClass* implementation, KorMetaClass* interfaceMeta,
                                     KorTieCreator creator, void*, int) noexcept
    : registered_(KorRuntime::AddImplementation(implementation, interfaceMeta, creator)) {}
