#include "KorTomSession.h"

#include <KorMetaClass.h>
#include <KorSession.h>

#include "Kelvane.h"
#include "KorITomHolder.h"
#include "KorTomDiagnostics.h"
#include "KorTomGlobals.h"
#include "KorTomTie.h"

namespace {

constexpr const char* kFile = "KorTomSession";

// Sets a flag for a scope and puts back its old value at the end.
template <class T>
class AutoReset {
 public:
  AutoReset(T& variable, T value) noexcept : variable_(variable), old_(variable) {
    variable_ = value;
  }
  AutoReset(const AutoReset&) = delete;
  AutoReset& operator=(const AutoReset&) = delete;
  ~AutoReset() { variable_ = old_; }

 private:
  T& variable_;
  const T old_;
};

// KorTomSession answers KorITomHolder through this tie.
class TieKorITomHolderKorTomSession final
    : public KorTomTie<TieKorITomHolderKorTomSession, KorITomHolder, KorTomSession,
                       IID_KorITomHolder> {
 public:
  HRESULT GetTom(const IID& iid, void** out) override {
    KELVANE_DIAG_ENTRY();
    return Implement([&](KorTomSession& holder) { return holder.GetTom(iid, out); });
  }
};

}  // namespace

KorMetaClass* KorTomSession::metaClass_ = nullptr;

extern "C" KorBaseUnknown* CreateTIEKorITomHolderKorTomSession(KorBaseUnknown* implementation,
                                                                KorBaseUnknown* second) {
  return TieKorITomHolderKorTomSession::Create(implementation, second, &KorTomSession::Create);
}

KorBaseUnknown* KorTomSession::Create() {
  KELVANE_DIAG_ENTRY();
  return new KorTomSession;
}

KorTomSession::KorTomSession() noexcept {
  KELVANE_DIAG_ENTRY();
  // A table still designated while the count is 0 is being emptied by the
  // last holder's end, which makes the next table once it is done: attaching
  // one now would orphan it. Once the default handle is gone (at exit) no
  // table is made.
  if (SessionCount++ == 0 && CurrentTable() == nullptr) AttachNewTable();
}

bool KorTomSession::detaching_ = false;

KorTomSession::~KorTomSession() {
  KELVANE_DIAG_ENTRY();
  // At process exit the default handle may be gone before the last session.
  // A holder that a component destructor makes and ends while the table
  // empties leaves the handle to the end that is detaching it.
  if (--SessionCount != 0 || !DefaultTomLive || detaching_) return;
  {
    // The detach empties the table, whose component destructors may make and
    // end holders of their own.
    const AutoReset<bool> detaching(detaching_, true);
    DefaultTom.DetachFromTable();
  }
  // Holders made by component destructors during the emptying found the old
  // table still designated: their sessions get a new one now.
  if (SessionCount > 0 && CurrentTable() == nullptr) AttachNewTable();
}

void KorTomSession::AttachNewTable() noexcept {
  // Without storage for the table the handle stays on none, silently.
  if (!DefaultTomLive) return;
  if (Kelvane* table = new Kelvane) HandleRing::Attach(DefaultTom, *table);
}

KorMetaClass* KorTomSession::ClassMeta() {
  if (metaClass_ == nullptr)
    metaClass_ = fct_RetrieveMetaObject("KorTomSession", KorExtensionClass,
                                        KorBaseUnknown::MetaObject(), "KorSession", "Halvorn",
                                        sizeof(KorTomSession));
  return metaClass_;
}

const KorMetaClass* KorTomSession::GetMetaObject() const { return ClassMeta(); }

// The runtime's own answers, read from GetMetaObject: the class's metaclass.
const char* KorTomSession::IsA() const { return KorBaseUnknown::IsA(); }

int KorTomSession::IsAKindOf(const char* className) const { return KorBaseUnknown::IsAKindOf(className); }

HRESULT KorTomSession::GetTom(const IID& iid, void** out) {
  if (out != nullptr) *out = nullptr;
  if (Kelvane* table = CurrentTable()) return table->QueryInterface(iid, out);
  return KOR_TOM_REPORT(KorTomDebugFct, "Failed GetTom", kFile);
}

HRESULT KorTom::Acces(const IID& iid, void** out) {
  KELVANE_DIAG_ENTRY();
  if (out != nullptr) *out = nullptr;
  // While a table is designated (also while the last holder empties it) a
  // later access answers from it directly.
  if (SessionCount == 0 && CurrentTable() == nullptr) {
    KorSession* session = KorSession::GetPtrSession();
    if (session == nullptr)
      return KOR_TOM_REPORT(KorTomDebugFct, "NULL KorSession::GetPtrSession", kFile);
    void* answer = nullptr;
    const HRESULT found = session->QueryInterface(IID_KorITomHolder, &answer);
    if (FAILED(found) || answer == nullptr)
      return KOR_TOM_REPORT(KorTomDebugFct, "NULL KorITomHolder", kFile);
    KorITomHolder* holder = static_cast<KorITomHolder*>(static_cast<KorBaseUnknown*>(answer));
    const HRESULT result = holder->GetTom(iid, out);
    holder->Release();
    if (FAILED(result) || out == nullptr) return KOR_TOM_REPORT(KorTomDebugFct, "Failed GetTom", kFile);
    return result;
  }
  Kelvane* table = CurrentTable();
  if (table == nullptr) return KOR_TOM_REPORT(KorTomDebugFct, "Failed GetTom", kFile);
  return table->QueryInterface(iid, out);
}
