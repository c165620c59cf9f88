// Generic operations of ties: the delegation objects through which an
// implementation answers one interface.
#pragma once

#include "KorTypes.h"

class KorBaseUnknown;
class KorMetaClass;

extern "C" {
// Makes a new implementation object (an extension), or answers null.
typedef KorBaseUnknown* (*KorCreateFct)();
}

// The live tie answering `iid` for the component of `implementation` (an
// extension resolves to the object it extends), with one more reference; null
// when there is none. `second` is passed through unused.
MORDANE_API KorBaseUnknown* Tie_Link(KorBaseUnknown* implementation, KorBaseUnknown* second,
                                     const IID& iid);

// Binds a freshly built tie (count 1) to what it delegates to and records it as
// the live tie of its interface. For an implementation kind of 2 (extension),
// the delegate is the extension of `implementation` whose class is the tie
// metaclass's implementation, made with `create` when it does not exist yet;
// otherwise the delegate is `implementation` itself. The tie takes one
// reference on its delegate. *implementationSlot receives the delegate, or
// stays null when none could be had (no memory, or `create` answered null);
// *secondSlot receives `second`. Answers the context pointer of the tie class
// to keep (non-null; `context` when it was already set).
MORDANE_API void* Tie_Construct(KorBaseUnknown* tie, const KorMetaClass* tieMeta,
                                KorBaseUnknown** implementationSlot, int owns,
                                KorBaseUnknown* implementation, const IID& classId, int kind,
                                void* context, KorCreateFct create, KorBaseUnknown* second,
                                KorBaseUnknown** secondSlot);

// The tie's IUnknown operations: a query resolves on the delegate; the count is
// the tie's own, and its last Release deletes it.
MORDANE_API HRESULT Tie_Query(KorBaseUnknown* tie, const IID& iid, void** out);
MORDANE_API ULONG Tie_AddRef(KorBaseUnknown* tie);
MORDANE_API ULONG Tie_Release(KorBaseUnknown* tie);
// Called by a tie's destructor: forgets the tie and releases its delegate.
MORDANE_API void Tie_Destruct(KorBaseUnknown* tie, const KorMetaClass* tieMeta);

// Type information is not kept: these answer E_FAIL.
MORDANE_API HRESULT Tie_GetTypeInfoCount(KorBaseUnknown* tie, int kind, unsigned* count);
MORDANE_API HRESULT Tie_GetTypeInfo(KorBaseUnknown* tie, int kind, unsigned index,
                                    unsigned locale, void** info);
MORDANE_API HRESULT Tie_GetIDsOfNames(KorBaseUnknown* tie, int kind, const IID& iid,
                                      char** names, unsigned count, unsigned locale, long* ids);
MORDANE_API HRESULT Tie_Invoke(KorBaseUnknown* tie, int kind, long id, const IID& iid,
                               unsigned locale, unsigned short flags, void* parameters,
                               void* result, void* exception, unsigned* argument);

// The call context of one own operation of a tie: made on the caller's stack
// around the call, Run answers the tie's implementation, or null. What the
// context does for the length of the call (nothing, or holding the
// implementation until its end) is the runtime's own: its state is storage
// of a fixed size that only the runtime reads, made empty (zero) here.
// Whatever the context does, the implementation guards its own calls out.
class MORDANE_API Tie_StackCtx {
 public:
  Tie_StackCtx() noexcept : state_{} {}
  Tie_StackCtx(const Tie_StackCtx&) = delete;
  Tie_StackCtx& operator=(const Tie_StackCtx&) = delete;
  // The runtime's, out of line, whatever the context holds.
  ~Tie_StackCtx();  // NOLINT(performance-trivially-destructible)

  // `context` is the tie class's context pointer; `implementationSlot` the
  // tie's slot. Answers the implementation in the slot, or null without one.
  KorBaseUnknown* Run(void* context, KorBaseUnknown* tie,
                      KorBaseUnknown* const* implementationSlot);

 private:
  // The size of release 1.1.0's context, whose construction its modules
  // compiled inline as the zeroing above.
  [[maybe_unused]] alignas(void*) unsigned char state_[sizeof(void*)];
};
