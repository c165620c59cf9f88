// Host sessions.
#pragma once

#include "HalvornExport.h"
#include "KorBaseUnknown.h"

// KorSession is a host session object of class "KorSession". The host opens
// and ends sessions; several may be open at once, and the most recently opened
// one still open is the current one. The list of open sessions holds one
// reference on each; ending a session drops it, so the session (and with it its
// extensions) goes once nothing else holds it.
class HALVORN_API KorSession : public KorBaseUnknown {
 public:
  // The current session, or null when none is open. Uncounted.
  static KorSession* GetPtrSession() noexcept;
  // Opens a new session and makes it current; null when memory is short.
  // Uncounted: the session lives until it is ended.
  static KorSession* Open() noexcept;
  // Ends an open session: S_OK, or E_FAIL when `session` is null or not open.
  static HRESULT End(KorSession* session) noexcept;
  // Ends every open session, the most recent first.
  static void EndAll() noexcept;

  static KorMetaClass* MetaObject();
  const KorMetaClass* GetMetaObject() const override;

 private:
  KorSession() noexcept = default;
  ~KorSession() override = default;

  KorSession* previousOpen_ = nullptr;
  KorSession* nextOpen_ = nullptr;
  bool open_ = false;
};
