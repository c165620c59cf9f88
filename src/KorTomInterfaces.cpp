// The library's public interfaces, their metaobjects and the five interface
// identifiers.

#include <KorDictionary.h>
#include <KorMetaClass.h>

#include "KorITomComponent.h"
#include "KorITomHolder.h"
#include "KorTomCell.h"
#include "KorTomComponentIdGlue.h"
#include "KorTomDiagnostics.h"
#include "KorTomInSession.h"

// The identifiers are not const because MakeInterfaceMeta takes an IID& and KorTomTie has an IID&
// template parameter, and a const object would bind to neither.
IID IID_KorITomComponent = {0xB0C0B366, 0x006C, 0x46A5, {0x93, 0x2B, 0xB8, 0x93, 0x92, 0x74, 0xA5, 0x6B}};
IID IID_KorITomHolder = {0x1910300C, 0x6777, 0x41B8, {0x99, 0xA2, 0xD1, 0xC8, 0x0A, 0x7E, 0x1B, 0xDE}};
// This identifier and the next are only defined here: they have no entry in the member list at the
// end, so MakeInterfaceMeta is not run for them.
IID IID_KorTomCell = {0x29336F67, 0x0509, 0x4605, {0xA7, 0x61, 0xCF, 0xEA, 0x02, 0x15, 0xBB, 0x55}};
IID IID_KorTomComponentAdapter = {0x2775AD85, 0xFA55, 0x49A7, {0x86, 0x19, 0xAA, 0x44, 0x7A, 0x60, 0x24, 0x44}};
IID IID_KorTomInSession = {0xC5A9E093, 0x90A0, 0x4E87, {0xA5, 0xEC, 0x97, 0xA7, 0xF9, 0x37, 0xEA, 0x4E}};

namespace {

// Makes an interface's metaobject and registers the interface in the
// dictionary; null when the metaobject cannot be allocated.
KorMetaClass* MakeInterfaceMeta(IID& iid, const char* name) {
  KorMetaClass* meta =
      new KorMetaClass(&iid, name, KorBaseUnknown::MetaObject(), nullptr, KorInterfaceClass);
  // Returning before the registration leaves the dictionary untouched and meta_object null, so the
  // next MetaObject() tries again; until then ClassId() and ClassName() answer from the identifier
  // and the literal name.
  if (meta == nullptr) return nullptr;
  // The caller keeps the same pointer in meta_object, so the metaobject must not be deleted after
  // this. That cached pointer also keeps later MetaObject() calls from registering the interface
  // again.
  AddDictionary(iid, CLSID_KorMetaClass, name, "MetaObject", nullptr, meta, nullptr, nullptr, 1,
                0, 2, nullptr);
  meta->SetFWname("Halvorn");
  return meta;
}

}  // namespace

// The members every interface class has: construction, the metaobject made
// on first use, and the identifier and name it holds.
#define KOR_TOM_INTERFACE_MEMBERS(Interface)                                              \
  KorMetaClass* Interface::meta_object = nullptr;                                        \
  Interface::Interface() = default;                                                      \
  Interface::Interface(const Interface& other) = default;                                \
  Interface::~Interface() = default;                                                     \
  Interface& Interface::operator=(const Interface& other) = default;                     \
  KorMetaClass* Interface::MetaObject() {                                                \
    KELVANE_DIAG_ENTRY();                                                                \
    if (meta_object == nullptr) meta_object = MakeInterfaceMeta(IID_##Interface, #Interface); \
    return meta_object;                                                                  \
  }                                                                                      \
  const IID& Interface::ClassId() {                                                      \
    const KorMetaClass* meta = MetaObject();                                             \
    return meta != nullptr ? meta->GetIID() : IID_##Interface;                           \
  }                                                                                      \
  const char* Interface::ClassName() {                                                   \
    const KorMetaClass* meta = MetaObject();                                             \
    return meta != nullptr ? meta->GetName() : #Interface;                               \
  }

// Each argument is both pasted and quoted: KorITomHolder gives IID_KorITomHolder and the
// registered name "KorITomHolder", so renaming a class also changes its dictionary name and needs
// a matching identifier. A first ClassId() or ClassName() goes through MetaObject() and therefore
// registers the interface too.
KOR_TOM_INTERFACE_MEMBERS(KorITomComponent)
KOR_TOM_INTERFACE_MEMBERS(KorITomHolder)
KOR_TOM_INTERFACE_MEMBERS(KorTomInSession)

void KorITomComponent_var::__CastTo(IUnknown* object) { CastTo(object, IID_KorITomComponent); }
