/*
 * Gives runtime objects their identity, lifetime and interface lookup. An object is a plain
 * component, a tie that delegates through outer_ to a component or extension, or an extension
 * owned by its component. QueryInterface goes to the component, which searches the dictionary and
 * has a creator build a tie. A bound tie holds one reference on its delegate and sits in the
 * component's firstTie_ list until its destructor unbinds it. Extensions use no count of their
 * own, so a reference on one keeps the whole component alive. Once ending_ is set, counting on
 * that object stops.
 */
#include "KorBaseUnknown.h"

#include <cassert>
#include <cstdlib>

#include "KorDictionary.h"
#include "KorMetaClass.h"
#include "KorRuntime.h"

const IID IID_IUnknown = {0x00000000u, 0x0000u, 0x0000u,
                          {0xC0u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x00u, 0x46u}};

KorBaseUnknown::KorBaseUnknown() noexcept
    : refs_(1),
      role_(Role::Plain),
      dead_(false),
      ending_(false),
      outer_(nullptr),
      firstTie_(nullptr),
      firstExtension_(nullptr),
      nextLink_(nullptr) {}

KorBaseUnknown::KorBaseUnknown(const KorBaseUnknown&) noexcept : KorBaseUnknown() {}

KorBaseUnknown& KorBaseUnknown::operator=(const KorBaseUnknown&) noexcept { return *this; }

// Being noexcept, a failed allocation makes the new expression yield null without running the
// constructor.
void* KorBaseUnknown::operator new(std::size_t size) noexcept { return std::malloc(size); }

void KorBaseUnknown::operator delete(void* storage) noexcept { std::free(storage); }

KorBaseUnknown::~KorBaseUnknown() {
  ending_ = true;
  if (role_ == Role::Tie) KorRuntime::UnbindTie(this);
  // Ties hold a reference on their delegate, so none can be live here.
  assert(firstTie_ == nullptr && "a live tie outlived its object");
  // Extensions go with their object, oldest first. They may call back into
  // their modules; since counting has stopped, nothing they do can end this
  // object a second time.
  while (KorBaseUnknown* extension = firstExtension_) {
    // Unlinked before the delete, so a walk of the list from the extension's destructor never
    // meets the one being destroyed.
    firstExtension_ = extension->nextLink_;
    extension->nextLink_ = nullptr;
    delete extension;
  }
}

KorMetaClass* KorBaseUnknown::MetaObject() {
  static KorMetaClass meta(nullptr, "KorBaseUnknown", nullptr, nullptr, KorImplementationClass);
  return &meta;
}

// Ties and extensions forward the query, so IUnknown asked through one of them gives the
// component's own pointer, and comparing those pointers compares identity. On success the caller
// owns one reference; on failure *out is null.
HRESULT KorBaseUnknown::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_FAIL;
  *out = nullptr;
  if (role_ != Role::Plain) return outer_ ? outer_->QueryInterface(iid, out) : E_FAIL;
  // A dying object hands out nothing: a reference on it could not keep it.
  if (ending_) return E_FAIL;
  if (KorIsEqualIID(iid, IID_IUnknown)) {
    AddRef();
    *out = this;
    return S_OK;
  }
  const KorMetaClass* objectClass = GetMetaObject();
  if (!objectClass) return E_FAIL;
  // The nearest class wins: with D derived from B and both registered for iid, D's creator is
  // found in the first round and B's is not looked at.
  for (const KorMetaClass* cls = objectClass; cls; cls = cls->GetBase()) {
    if (KorTieCreator creator = KorDictionaryFindCreator(cls, iid))
      return KorRuntime::CallCreator(creator, this, out);
  }
  // Extensions come last, so they add interfaces but do not replace one the object's own classes
  // implement.
  if (const KorImplementationEntry* entry = KorRuntime::FindExtensionEntry(objectClass, iid))
    return KorRuntime::CallCreator(entry->creator, this, out);
  return E_FAIL;
}

HRESULT KorBaseUnknown::QueryInterface(const char* interfaceName, void** out) {
  if (!out) return E_FAIL;
  *out = nullptr;
  const info_dic* record = KorDictionaryFindInterfaceByName(interfaceName);
  if (!record) return E_FAIL;
  return QueryInterface(*record->iid, out);
}

// A tie counts its own references; the one it holds on its delegate is separate and taken once, in
// BindTie.
ULONG KorBaseUnknown::AddRef() {
  if (role_ == Role::Extension) return outer_ ? outer_->AddRef() : 0;
  return KorRuntime::OwnAddRef(this);
}

ULONG KorBaseUnknown::Release() {
  if (role_ == Role::Extension) return outer_ ? outer_->Release() : 0;
  return KorRuntime::OwnRelease(this);
}

HRESULT KorBaseUnknown::GetTypeInfoCount(unsigned*) { return E_FAIL; }

HRESULT KorBaseUnknown::GetTypeInfo(unsigned, unsigned, void** info) {
  if (info) *info = nullptr;
  return E_FAIL;
}

HRESULT KorBaseUnknown::GetIDsOfNames(const IID&, char**, unsigned, unsigned, long*) {
  return E_FAIL;
}

HRESULT KorBaseUnknown::Invoke(long, const IID&, unsigned, unsigned short, void*, void*, void*,
                               unsigned*) {
  return E_FAIL;
}

const KorMetaClass* KorBaseUnknown::GetMetaObject() const { return MetaObject(); }

const char* KorBaseUnknown::IsA() const {
  const KorMetaClass* meta = GetMetaObject();
  return meta ? meta->GetName() : nullptr;
}

int KorBaseUnknown::IsAKindOf(const char* className) const {
  const KorMetaClass* meta = GetMetaObject();
  return meta ? meta->IsAKindOf(className) : 0;
}

// Follows outer_ from tie to extension to component; an unbound tie has no implementation and
// gives null.
KorBaseUnknown* KorBaseUnknown::GetImpl(int) const {
  if (role_ == Role::Plain) return const_cast<KorBaseUnknown*>(this);
  return outer_ ? outer_->GetImpl(0) : nullptr;
}

HRESULT KorBaseUnknown::SetImpl(KorBaseUnknown* impl) {
  // Only a tie that delegates to nothing yet can be bound: every other object
  // keeps its implementation for life, so GetImpl(0) never changes.
  if (!impl || impl == this || role_ != Role::Tie || outer_) return E_FAIL;
  // impl may itself be an extension, so the ending test is made on the component whose count its
  // references go to.
  KorBaseUnknown* component = KorRuntime::ComponentOf(impl);
  if (!component || component->ending_) return E_FAIL;
  KorRuntime::BindTie(this, impl);
  return S_OK;
}

int KorBaseUnknown::IsNull() const {
  if (role_ == Role::Plain) return dead_ ? 1 : 0;
  return outer_ ? outer_->IsNull() : 1;
}

int KorBaseUnknown::IsEqual(const KorBaseUnknown* other) const {
  if (!other) return 0;
  const KorBaseUnknown* mine = GetImpl(0);
  // Two ties on one component are equal; two unbound ties are not, since neither has an
  // implementation.
  return mine && mine == other->GetImpl(0) ? 1 : 0;
}

HRESULT KorBaseUnknown::ChangeComponentState(ComponentState, ComponentState,
                                             KorSysChangeComponentStateContext*) {
  return S_OK;
}

// Only the answer of IsNull changes: counting and QueryInterface do not look at dead_.
void KorBaseUnknown::MarkDead() noexcept { dead_ = true; }

ULONG KorBaseUnknown::RefCount() const noexcept {
  if (role_ == Role::Extension && outer_) return outer_->RefCount();
  return refs_;
}

// --- Runtime view of objects -------------------------------------------------

KorBaseUnknown* KorRuntime::ComponentOf(KorBaseUnknown* object) noexcept {
  // A tie delegates to a component or to an extension, which belongs to a
  // component; neither chain is longer than two links.
  while (object && object->role_ != KorBaseUnknown::Role::Plain) object = object->outer_;
  return object;
}

ULONG KorRuntime::OwnAddRef(KorBaseUnknown* object) noexcept {
  if (object->ending_) return 0;
  return ++object->refs_;
}

ULONG KorRuntime::OwnRelease(KorBaseUnknown* object) noexcept {
  if (object->ending_) return 0;
  assert(object->refs_ > 0 && "released more often than referenced");
  if (--object->refs_ > 0) return object->refs_;
  // Set here and not just in ~KorBaseUnknown: derived destructors run first, and an AddRef and
  // Release pair in one of them would take the count from 0 to 1 and back, deleting the object
  // twice.
  object->ending_ = true;
  delete object;
  return 0;
}

KorBaseUnknown* KorRuntime::FindExtension(const KorBaseUnknown* object,
                                          const KorMetaClass* extensionClass) noexcept {
  for (KorBaseUnknown* e = object->firstExtension_; e; e = e->nextLink_) {
    if (e->GetMetaObject() == extensionClass) return e;
  }
  return nullptr;
}

void KorRuntime::AppendExtension(KorBaseUnknown* object, KorBaseUnknown* extension) noexcept {
  assert(object->role_ == KorBaseUnknown::Role::Plain &&
         extension->role_ == KorBaseUnknown::Role::Plain);
  // From here on AddRef and Release go to the object and the extension's own refs_ is no longer
  // used; the object's destructor deletes it directly.
  extension->role_ = KorBaseUnknown::Role::Extension;
  extension->outer_ = object;
  extension->nextLink_ = nullptr;
  KorBaseUnknown** slot = &object->firstExtension_;
  while (*slot) slot = &(*slot)->nextLink_;
  *slot = extension;
}

KorBaseUnknown* KorRuntime::DelegateOf(const KorBaseUnknown* tie) noexcept {
  return tie->role_ == KorBaseUnknown::Role::Tie ? tie->outer_ : nullptr;
}

void KorRuntime::BindTie(KorBaseUnknown* tie, KorBaseUnknown* delegate) noexcept {
  assert(tie->role_ == KorBaseUnknown::Role::Tie && !tie->outer_);
  KorBaseUnknown* component = ComponentOf(delegate);
  delegate->AddRef();
  tie->outer_ = delegate;
  tie->nextLink_ = component->firstTie_;
  component->firstTie_ = tie;
}

void KorRuntime::UnbindTie(KorBaseUnknown* tie) noexcept {
  if (tie->role_ != KorBaseUnknown::Role::Tie || !tie->outer_) return;
  KorBaseUnknown* delegate = tie->outer_;
  // Found while this tie still holds its reference; after the Release below the component may be
  // gone.
  KorBaseUnknown* component = ComponentOf(delegate);
  for (KorBaseUnknown** slot = &component->firstTie_; *slot; slot = &(*slot)->nextLink_) {
    if (*slot == tie) {
      *slot = tie->nextLink_;
      break;
    }
  }
  tie->nextLink_ = nullptr;
  tie->outer_ = nullptr;
  // Last: this may end the component.
  delegate->Release();
}

// Gives a tie without adding a reference; the most recently bound match wins, since BindTie links
// at the front.
KorBaseUnknown* KorRuntime::FindTie(const KorBaseUnknown* component, const IID& iid) noexcept {
  for (KorBaseUnknown* tie = component->firstTie_; tie; tie = tie->nextLink_) {
    if (tie->ending_) continue;  // being destroyed: its last Release is running
    const KorMetaClass* meta = tie->GetMetaObject();
    if (meta && KorIsEqualIID(meta->GetIID(), iid)) return tie;
  }
  return nullptr;
}

// The creator's reference passes to the caller through *out, which is written only on success.
HRESULT KorRuntime::CallCreator(KorTieCreator creator, KorBaseUnknown* object,
                                void** out) noexcept {
  KorBaseUnknown* tie = creator(object, nullptr);
  if (!tie) return E_FAIL;
  // A tie whose construction found no delegate (no memory, or no way to make
  // the extension) cannot serve: drop it.
  if (tie->role_ == KorBaseUnknown::Role::Tie && !tie->outer_) {
    tie->Release();
    return E_FAIL;
  }
  *out = tie;
  return S_OK;
}
