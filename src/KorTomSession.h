// Internal: the session holder, the extension of host sessions that owns the
// life of the process's one session table.
#pragma once

#include <KorBaseUnknown.h>

class KorMetaClass;

// KorTomSession extends every "KorSession" and answers KorITomHolder through
// its tie. The first live holder makes the table and attaches the default
// handle to it; the last one to go detaches it, which empties and releases the
// table. It is never copied.
class KorTomSession final : public KorBaseUnknown {
 public:
  KorTomSession() noexcept;
  KorTomSession(const KorTomSession&) = delete;
  KorTomSession& operator=(const KorTomSession&) = delete;
  ~KorTomSession() override;

  // The creation function handed to the runtime: a new holder, or null.
  static KorBaseUnknown* Create();
  // The class's metaclass "KorTomSession", made on first need.
  static KorMetaClass* ClassMeta();

  const KorMetaClass* GetMetaObject() const override;
  const char* IsA() const override;
  int IsAKindOf(const char* className) const override;

  // Queries the current table (whichever holder it is called on).
  HRESULT GetTom(const IID& iid, void** out);

 private:
  // Attaches the default handle, while it lives, to a new table.
  static void AttachNewTable() noexcept;
  // True while the last holder's end detaches the default handle from the
  // table, which empties meanwhile.
  static bool detaching_;

  static KorMetaClass* metaClass_;
};
