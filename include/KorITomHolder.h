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
  // Makes the interface's part of a new object.
  KorITomHolder();
  // Makes a new object, as KorBaseUnknown's copy makes one.
  KorITomHolder(const KorITomHolder& other);
  // Ends the interface's part of the object.
  ~KorITomHolder() override;
  // Assigns nothing of the runtime's state, as KorBaseUnknown's assignment.
  KorITomHolder& operator=(const KorITomHolder& other);

  // Asks the current session table for its interface `iid`, answered in *out
  // with one reference for the caller. It clears *out first when out is given;
  // on success the result is not negative.
  virtual HRESULT GetTom(const IID& iid, void** out) = 0;

  // Answers the interface's metaobject, made and registered in the dictionary
  // on the first call.
  static KorMetaClass* MetaObject();
  // Answers the interface's identifier, IID_KorITomHolder.
  static const IID& ClassId();
  // Answers the interface's name, "KorITomHolder".
  static const char* ClassName();

 private:
  static KorMetaClass* meta_object;
};
