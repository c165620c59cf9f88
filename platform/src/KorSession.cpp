#include "KorSession.h"

#include <cassert>

#include "KorMetaClass.h"

namespace {

// The open sessions, oldest first; the list holds one reference on each.
// Plain pointers, zero before any code runs.
KorSession* firstOpen = nullptr;
KorSession* lastOpen = nullptr;

// Registers the class while the library loads, before any module that
// extends "KorSession" looks it up by name.
[[maybe_unused]] const KorMetaClass* const sessionClassAtLoad = KorSession::MetaObject();

}  // namespace

KorSession* KorSession::GetPtrSession() noexcept { return lastOpen; }

KorSession* KorSession::Open() noexcept {
  auto* session = new KorSession;
  if (!session) return nullptr;
  session->open_ = true;
  session->previousOpen_ = lastOpen;
  if (lastOpen) {
    lastOpen->nextOpen_ = session;
  } else {
    firstOpen = session;
  }
  lastOpen = session;
  return session;
}

HRESULT KorSession::End(KorSession* session) noexcept {
  // Looked for from both ends of the list at once, before anything is read
  // through the pointer, so that a session already ended (perhaps gone) is
  // refused safely, and ending sessions newest first (EndAll, nested scopes)
  // or oldest first costs O(1) each.
  bool isOpen = false;
  for (KorSession *older = firstOpen, *newer = lastOpen; newer && !isOpen;
       newer = newer->previousOpen_, older = older->nextOpen_) {
    isOpen = newer == session || older == session;
    if (older == newer || older->nextOpen_ == newer) break;  // every open session compared
  }
  if (!isOpen) return E_FAIL;
  KorSession* const open = session;
  assert(open->open_);
  (open->previousOpen_ ? open->previousOpen_->nextOpen_ : firstOpen) = open->nextOpen_;
  (open->nextOpen_ ? open->nextOpen_->previousOpen_ : lastOpen) = open->previousOpen_;
  open->previousOpen_ = open->nextOpen_ = nullptr;
  open->open_ = false;
  open->Release();
  return S_OK;
}

void KorSession::EndAll() noexcept {
  while (lastOpen) End(lastOpen);
}

KorMetaClass* KorSession::MetaObject() {
  static KorMetaClass* meta = nullptr;
  if (!meta) {
    meta = fct_RetrieveMetaObject("KorSession", KorImplementationClass,
                                  KorBaseUnknown::MetaObject(), nullptr, nullptr,
                                  sizeof(KorSession));
  }
  return meta;
}

const KorMetaClass* KorSession::GetMetaObject() const { return MetaObject(); }
