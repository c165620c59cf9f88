/*
 * Keeps the two lists that interface lookup runs on: interface records, found by identifier or
 * name, and implementation entries, which match a class and an interface to a creator. Both are
 * searched from the head and grow at the tail, so the earliest registration wins. Nothing is
 * removed or freed here, so pointers handed out stay valid.
 */
#include "KorDictionary.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "KorMetaClass.h"
#include "KorRuntime.h"

// {5B1E2C4A-8D3F-4E6A-9C21-7F0B3D8E4A61}
const CLSID CLSID_KorMetaClass = {0x5B1E2C4Au, 0x8D3Fu, 0x4E6Au,
                                  {0x9Cu, 0x21u, 0x7Fu, 0x0Bu, 0x3Du, 0x8Eu, 0x4Au, 0x61u}};

namespace {

// An interface record with its own copies of the identifiers, so a record
// never depends on where the caller kept them.
struct InterfaceRecord {
  info_dic record;
  IID iid;
  CLSID clsid;
};

// Plain pointers, zero before any code runs: modules register while they load.
info_dic* firstInterface = nullptr;
info_dic* lastInterface = nullptr;
KorImplementationEntry* firstImplementation = nullptr;
KorImplementationEntry* lastImplementation = nullptr;

}  // namespace

// Registering an identifier again returns the first record and ignores the other arguments. The
// name is stored as a pointer, not copied, so the string must outlive the record.
info_dic* AddDictionary(const IID& iid, const CLSID& clsid, const char* name,
                        const char* functionName, void* function, KorMetaClass* metaObject,
                        void* reserved1, void* reserved2, int flags, int version, int kind,
                        void* reserved3) {
  // Refused here so that the search by name can hand every record's name to strcmp.
  if (!name) return nullptr;
  if (const info_dic* known = KorDictionaryFindInterface(iid)) return const_cast<info_dic*>(known);
  void* storage = std::malloc(sizeof(InterfaceRecord));
  if (!storage) return nullptr;
  auto* entry = new (storage) InterfaceRecord{
      {nullptr, nullptr, name, functionName, function, metaObject, reserved1, reserved2, flags,
       version, kind, reserved3, nullptr},
      iid,
      clsid};
  // Set after construction, once the copies they point at exist inside the allocated record.
  entry->record.iid = &entry->iid;
  entry->record.clsid = &entry->clsid;
  if (lastInterface) {
    lastInterface->next = &entry->record;
  } else {
    firstInterface = &entry->record;
  }
  lastInterface = &entry->record;
  return &entry->record;
}

const info_dic* KorDictionaryFindInterface(const IID& iid) {
  for (const info_dic* record = firstInterface; record; record = record->next) {
    if (KorIsEqualIID(*record->iid, iid)) return record;
  }
  return nullptr;
}

const info_dic* KorDictionaryFindInterfaceByName(const char* name) {
  if (!name) return nullptr;
  for (const info_dic* record = firstInterface; record; record = record->next) {
    if (std::strcmp(record->name, name) == 0) return record;
  }
  return nullptr;
}

// Matches this exact class; QueryInterface does the walk up the base classes.
KorTieCreator KorDictionaryFindCreator(const KorMetaClass* implementation, const IID& iid) {
  if (!implementation) return nullptr;
  for (const KorImplementationEntry* e = firstImplementation; e; e = e->next) {
    if (e->implementation == implementation && KorIsEqualIID(e->interfaceMeta->GetIID(), iid))
      return e->creator;
  }
  return nullptr;
}

const KorImplementationEntry* KorRuntime::FirstImplementation() noexcept {
  return firstImplementation;
}

// Does not check for duplicates: a second entry for the same pair is linked, but searches stop at
// the first. False means a null argument or no memory.
bool KorRuntime::AddImplementation(const KorMetaClass* implementation,
                                   const KorMetaClass* interfaceMeta,
                                   KorTieCreator creator) noexcept {
  if (!implementation || !interfaceMeta || !creator) return false;
  void* storage = std::malloc(sizeof(KorImplementationEntry));
  if (!storage) return false;
  auto* entry =
      new (storage) KorImplementationEntry{implementation, interfaceMeta, creator, nullptr};
  if (lastImplementation) {
    lastImplementation->next = entry;
  } else {
    firstImplementation = entry;
  }
  lastImplementation = entry;
  return true;
}

// An entry qualifies when its class is an extension that extends objectClass or one of its bases.
bool KorRuntime::IsExtensionEntryFor(const KorImplementationEntry& entry,
                                     const KorMetaClass* objectClass) noexcept {
  return entry.implementation->GetKind() == KorExtensionClass &&
         entry.implementation->IsExtensionOf(objectClass);
}

const KorImplementationEntry* KorRuntime::FindExtensionEntry(const KorMetaClass* objectClass,
                                                            const IID& iid) noexcept {
  for (const KorImplementationEntry* e = firstImplementation; e; e = e->next) {
    // Identifier first, so the class walk runs only for entries of the wanted interface.
    if (KorIsEqualIID(e->interfaceMeta->GetIID(), iid) && IsExtensionEntryFor(*e, objectClass))
      return e;
  }
  return nullptr;
}
