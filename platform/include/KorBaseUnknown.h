// The base class of every component object of the runtime.
#pragma once

#include <cstddef>

#include "IUnknown.h"
#include "KorComponentState.h"

class KorMetaClass;

// KorBaseUnknown is a reference-counted component object. A plain object is a
// component by itself; the runtime also makes two kinds of objects that belong
// to another one: an extension (an object added to an extended object, which
// keeps it and ends it) and a tie (a delegation object answering one interface
// for an implementation). References taken on an extension count on the object
// it extends, so an extension lives exactly as long as that object; a tie has
// its own count and holds one reference on what it delegates to.
//
// It never throws: allocation failure answers null, every failure a negative
// result. Objects are ended only by their last Release (or, for an extension,
// by the end of the object it extends).
class MORDANE_API KorBaseUnknown : public IUnknown {
 public:
  KorBaseUnknown() noexcept;
  // A copy is a new object: its own count of 1, no extensions, no ties.
  KorBaseUnknown(const KorBaseUnknown& other) noexcept;
  // Runtime state (count, links, life) is never assigned.
  KorBaseUnknown& operator=(const KorBaseUnknown& other) noexcept;

  // Class allocation: null when memory is short, so a new-expression yields
  // null instead of constructing on null.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* storage) noexcept;

  // The metaclass "KorBaseUnknown", base of every metaclass.
  static KorMetaClass* MetaObject();

  // Null out: E_FAIL and nothing made. Otherwise *out is cleared first; the
  // object answers IID_IUnknown with itself and every other interface through
  // the dictionary: a tie made by the creator registered for its class (or a
  // class it is a kind of), or for an extension registered for that class.
  // An extension or a tie resolves the query on the object it belongs to.
  // An object whose destructor is running answers nothing.
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Type information is not kept by this runtime: all four answer E_FAIL.
  virtual HRESULT GetTypeInfoCount(unsigned* count);
  virtual HRESULT GetTypeInfo(unsigned index, unsigned locale, void** info);
  virtual HRESULT GetIDsOfNames(const IID& iid, char** names, unsigned count, unsigned locale,
                                long* ids);
  virtual HRESULT Invoke(long id, const IID& iid, unsigned locale, unsigned short flags,
                         void* parameters, void* result, void* exception, unsigned* argument);

  // Query by the interface's registered name, through the dictionary.
  virtual HRESULT QueryInterface(const char* interfaceName, void** out);

  virtual ~KorBaseUnknown();

  virtual const KorMetaClass* GetMetaObject() const;
  virtual const char* IsA() const;
  virtual int IsAKindOf(const char* className) const;

  // GetImpl(0): the uncounted object that implements the component: this for a
  // plain object, the extended object for an extension, and what a tie
  // delegates to (resolved the same way) for a tie. Stable for the whole life.
  virtual KorBaseUnknown* GetImpl(int flag = 0) const;
  // Makes this object delegate to `impl` (used by the runtime for ties and
  // extensions). E_FAIL for null, and for an object that has its
  // implementation already (a plain object, an extension, a bound tie), so
  // that GetImpl(0) never changes.
  virtual HRESULT SetImpl(KorBaseUnknown* impl);
  // Non-zero once the component has been marked dead.
  virtual int IsNull() const;
  // Non-zero when both pointers lead to one component (same GetImpl(0)).
  virtual int IsEqual(const KorBaseUnknown* other) const;
  // The runtime's own handling of a component state change: S_OK.
  virtual HRESULT ChangeComponentState(ComponentState from, ComponentState to,
                                       KorSysChangeComponentStateContext* context);

  // Host side: marks the component dead; IsNull answers non-zero from then on.
  void MarkDead() noexcept;
  // The count of the object that holds this one's references (the extended
  // object for an extension); for tests and diagnostics.
  ULONG RefCount() const noexcept;

 private:
  friend struct KorRuntime;

  enum class Role : unsigned char { Plain, Extension, Tie };

  ULONG refs_;
  Role role_;
  bool dead_;
  bool ending_;                  // set while the destructor runs: counting stops
  KorBaseUnknown* outer_;        // extension: extended object; tie: delegate
  KorBaseUnknown* firstTie_;     // live ties of this object
  KorBaseUnknown* firstExtension_;
  KorBaseUnknown* nextLink_;     // next tie or next extension of the same object
};
