// The session holder's interface.
//
// Threading: the library is unguarded; use it from one thread at a time. The
// rule covers the platform calls that enter it as well: the last Release of a
// host object (which ends the object's adapter), and ending a session or
// releasing the session object (the holder's end empties the table and runs
// component destructors).
#pragma once

#include <KorBaseUnknown.h>

#include "KelvaneExport.h"

// {1910300C-6777-41B8-99A2-D1C80A7E1BDE}
extern KELVANE_API IID IID_KorITomHolder;

// KorITomHolder is what a host session answers once the library is loaded: the
// door to the process's one session table.
class KELVANE_API KorITomHolder : public KorBaseUnknown {
 public:
  KorITomHolder();
  // A new object, as KorBaseUnknown's copy makes one.
  KorITomHolder(const KorITomHolder& other);
  ~KorITomHolder() override;
  // Assigns no runtime state, as KorBaseUnknown's assignment.
  KorITomHolder& operator=(const KorITomHolder& other);

  // Clears *out when out is given, then asks the current session table for
  // `iid`. On success the result is not negative and *out holds the interface
  // with one reference for the caller.
  virtual HRESULT GetTom(const IID& iid, void** out) = 0;

  // The interface's metaobject, made and registered in the dictionary on the
  // first call.
  static KorMetaClass* MetaObject();
  // IID_KorITomHolder.
  static const IID& ClassId();
  // "KorITomHolder".
  static const char* ClassName();

 private:
  static KorMetaClass* meta_object;
};
