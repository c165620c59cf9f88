// Internal: the ties through which the library's implementations answer their
// interfaces, and the one tie creator algorithm they share.
#pragma once

#include <KorMetaClass.h>
#include <KorTie.h>

#include "KorTomDiagnostics.h"

// KorTomTie<Self, Interface, Implementation, Id> is a tie answering Interface
// for Implementation: its IUnknown, type-information, destructor and
// GetMetaObject are the runtime's generic tie operations; Self, the concrete
// tie, adds the interface's own operations, which reach the implementation
// through Implement(). Implementation provides ClassMeta(), its metaclass.
template <class Self, class Interface, class Implementation, IID& Id>
class KorTomTie : public Interface {
 public:
  // The tie creator: the live tie of the implementation for Id with one more
  // reference, else a new tie bound by the runtime to the implementation
  // (which the runtime makes with `create` when it is an extension not yet
  // made). Null when the tie, or its implementation, cannot be had.
  static KorBaseUnknown* Create(KorBaseUnknown* implementation, KorBaseUnknown* second,
                                KorCreateFct create) {
    KELVANE_DIAG_ENTRY();
    if (KorBaseUnknown* linked = Tie_Link(implementation, second, Id)) return linked;
    Self* tie = new Self;
    if (tie == nullptr) return nullptr;
    const KorMetaClass* implementationMeta = Implementation::ClassMeta();
    if (implementationMeta == nullptr || Meta() == nullptr) {
      tie->Release();
      return nullptr;
    }
    context_ = Tie_Construct(tie, Meta(), &tie->implementation_, 1, implementation,
                             implementationMeta->GetIID(), implementationMeta->GetKind(), context_,
                             create, second, &tie->second_);
    if (tie->implementation_ == nullptr) {
      tie->Release();
      return nullptr;
    }
    return tie;
  }

  using KorBaseUnknown::QueryInterface;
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
  HRESULT Invoke(long id, const IID& iid, unsigned locale, unsigned short flags,
                 void* parameters, void* result, void* exception, unsigned* argument) override {
    return Tie_Invoke(this, KorTieClass, id, iid, locale, flags, parameters, result, exception,
                      argument);
  }
  ~KorTomTie() override { Tie_Destruct(this, meta_); }
  const KorMetaClass* GetMetaObject() const override { return Meta(); }

 protected:
  KorTomTie() noexcept = default;

  // Runs an own operation on the implementation through the runtime's call
  // context, whatever that context does for the call: the caller's reference
  // keeps this tie and so the implementation for the call, and the
  // implementation guards its own calls out (the table object through its
  // table-in-use scope). Without a context (the runtime may answer none) the
  // implementation is read directly.
  template <class Operation>
  HRESULT Implement(Operation operation) {
    Tie_StackCtx call;
    KorBaseUnknown* const implementation =
        context_ != nullptr ? call.Run(context_, this, &implementation_) : implementation_;
    if (implementation == nullptr) return E_FAIL;
    return operation(*static_cast<Implementation*>(implementation));
  }

 private:
  // The tie metaclass, made on first need; not added to the dictionary.
  static const KorMetaClass* Meta() {
    if (meta_ == nullptr)
      meta_ = new KorMetaClass(&Id, Interface::ClassName(), Interface::MetaObject(),
                               Implementation::ClassMeta(), KorTieClass);
    return meta_;
  }

  static KorMetaClass* meta_;
  static void* context_;

  KorBaseUnknown* implementation_ = nullptr;
  KorBaseUnknown* second_ = nullptr;
};

template <class Self, class Interface, class Implementation, IID& Id>
KorMetaClass* KorTomTie<Self, Interface, Implementation, Id>::meta_ = nullptr;
template <class Self, class Interface, class Implementation, IID& Id>
void* KorTomTie<Self, Interface, Implementation, Id>::context_ = nullptr;
