#include "KorTie.h"

#include <cstring>

#include "KorBaseUnknown.h"
#include "KorMetaClass.h"
#include "KorRuntime.h"

namespace {

// The context pointer handed to tie classes that have none yet. Its address
// is all that matters: non-null and the same for every call.
const char tieContext = 0;

}  // namespace

KorBaseUnknown* Tie_Link(KorBaseUnknown* implementation, KorBaseUnknown*, const IID& iid) {
  if (!implementation) return nullptr;
  KorBaseUnknown* component = KorRuntime::ComponentOf(implementation);
  if (!component) return nullptr;
  // The search starts from the component, so an extension or a bound tie passed in leads to the
  // same live tie; FindTie does not count it, hence the AddRef.
  KorBaseUnknown* tie = KorRuntime::FindTie(component, iid);
  if (tie) tie->AddRef();
  return tie;
}

void* Tie_Construct(KorBaseUnknown* tie, const KorMetaClass* tieMeta,
                    KorBaseUnknown** implementationSlot, int, KorBaseUnknown* implementation,
                    const IID&, int kind, void* context, KorCreateFct create,
                    KorBaseUnknown* second, KorBaseUnknown** secondSlot) {
  // Non-null on failure too: a null *implementationSlot, not this answer, tells that the tie
  // stayed unbound.
  void* const answer = context ? context : const_cast<char*>(&tieContext);
  if (secondSlot) *secondSlot = second;
  if (!tie || !implementationSlot) return answer;
  if (KorBaseUnknown* bound = KorRuntime::DelegateOf(tie)) {
    *implementationSlot = bound;  // constructed before: keeps its delegate
    return answer;
  }
  *implementationSlot = nullptr;
  // Comes before the checks below, so an object left unbound by them still has the tie role.
  KorRuntime::MakeTie(tie);
  if (!tieMeta) return answer;
  KorBaseUnknown* component = KorRuntime::ComponentOf(implementation);
  // A dying component takes no new tie: the reference would not keep it.
  if (!component || KorRuntime::IsEnding(component)) return answer;

  KorBaseUnknown* delegate = component;
  if (kind == KorExtensionClass) {
    const KorMetaClass* extensionClass = tieMeta->GetImplementation();
    if (!extensionClass) return answer;
    // Ties of one extension class share one extension per component: the first creates and appends
    // it, the second finds it and skips `create`.
    delegate = KorRuntime::FindExtension(component, extensionClass);
    if (!delegate) {
      delegate = create ? create() : nullptr;
      if (!delegate) return answer;
      KorRuntime::AppendExtension(component, delegate);
    }
  }
  KorRuntime::BindTie(tie, delegate);
  *implementationSlot = delegate;
  return answer;
}

HRESULT Tie_Query(KorBaseUnknown* tie, const IID& iid, void** out) {
  if (!out) return E_FAIL;
  *out = nullptr;
  if (!tie) return E_FAIL;
  KorBaseUnknown* delegate = KorRuntime::DelegateOf(tie);
  return delegate ? delegate->QueryInterface(iid, out) : E_FAIL;
}

// Counts the tie itself, not its delegate.
ULONG Tie_AddRef(KorBaseUnknown* tie) { return tie ? KorRuntime::OwnAddRef(tie) : 0; }

ULONG Tie_Release(KorBaseUnknown* tie) { return tie ? KorRuntime::OwnRelease(tie) : 0; }

void Tie_Destruct(KorBaseUnknown* tie, const KorMetaClass*) {
  // Also suits a tie that was never bound, for which UnbindTie does nothing.
  if (tie) KorRuntime::UnbindTie(tie);
}

HRESULT Tie_GetTypeInfoCount(KorBaseUnknown*, int, unsigned*) { return E_FAIL; }

HRESULT Tie_GetTypeInfo(KorBaseUnknown*, int, unsigned, unsigned, void** info) {
  if (info) *info = nullptr;
  return E_FAIL;
}

HRESULT Tie_GetIDsOfNames(KorBaseUnknown*, int, const IID&, char**, unsigned, unsigned, long*) {
  return E_FAIL;
}

HRESULT Tie_Invoke(KorBaseUnknown*, int, long, const IID&, unsigned, unsigned short, void*, void*,
                   void*, unsigned*) {
  return E_FAIL;
}

#ifndef KOR_RUNTIME_ALTERNATE

// The standard runtime's context holds nothing: the caller's reference on the
// tie keeps the tie, and the tie its implementation, for the length of the
// call.
Tie_StackCtx::~Tie_StackCtx() = default;

KorBaseUnknown* Tie_StackCtx::Run(void*, KorBaseUnknown*,
                                  KorBaseUnknown* const* implementationSlot) {
  return implementationSlot != nullptr ? *implementationSlot : nullptr;
}

#else

// The alternate runtime's context holds the implementation by one reference
// from Run to its end, as release 1.1.0's did.
namespace {
KorBaseUnknown* Held(const unsigned char* state) noexcept {
  KorBaseUnknown* held = nullptr;
  std::memcpy(&held, state, sizeof held);
  return held;
}
void Hold(unsigned char* state, KorBaseUnknown* held) noexcept {
  std::memcpy(state, &held, sizeof held);
}
}  // namespace

Tie_StackCtx::~Tie_StackCtx() {
  KorBaseUnknown* const held = Held(state_);
  Hold(state_, nullptr);
  if (held) held->Release();
}

KorBaseUnknown* Tie_StackCtx::Run(void*, KorBaseUnknown* tie,
                                  KorBaseUnknown* const* implementationSlot) {
  KorBaseUnknown* const previous = Held(state_);
  KorBaseUnknown* const implementation =
      tie != nullptr && implementationSlot != nullptr ? *implementationSlot : nullptr;
  if (implementation) implementation->AddRef();
  Hold(state_, implementation);
  if (previous) previous->Release();
  return implementation;
}

#endif
